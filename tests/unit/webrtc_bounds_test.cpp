// What a viewer can make the agent hold for it: the messages waiting for a slow channel
// handler and the RTCP waiting for the session's reader.
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/webrtc_fakes.hpp"
#include "webrtc/channel_inbox.hpp"
#include "webrtc/rtcp_queue.hpp"

namespace quelbrin::webrtc {
namespace {

using namespace testing;

// A handler held at its first message while the viewer goes on sending.
struct HeldHandler {
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();

  MessageHandler handler() {
    return [this](const ChannelMessage& m) -> boost::asio::awaitable<void> {
      bool first = false;
      {
        std::lock_guard lk(mu);
        first = seen.empty();
        seen.push_back(m.bytes);
      }
      if (first) go.wait();
      co_return;
    };
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
};

TEST(ChannelInbox, AHandlerThatFallsBehindKeepsTheNewestMessagesWithinTheBounds) {
  struct Case {
    const char* what;
    std::size_t messages;
    std::size_t bytes_each;
    std::size_t kept;  // after the one in the handler
  };
  const std::vector<Case> cases = {
      {"by count", kInboxMaxMessages + 100, 10, kInboxMaxMessages},
      {"by bytes", 30, kInboxMaxBytes / 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime rt(1, 1);
    HeldHandler held;
    auto inbox = std::make_shared<ChannelInbox>(rt.executor(), "files");
    inbox->set_handler(held.handler());
    inbox->deliver({true, "first"});
    ASSERT_TRUE(eventually([&] { return held.count() == 1; }));
    for (std::size_t i = 0; i < c.messages; ++i) {
      std::string bytes = std::to_string(i);
      bytes.resize(c.bytes_each, '.');
      inbox->deliver({true, std::move(bytes)});
    }
    held.release.set_value();
    ASSERT_TRUE(eventually([&] { return held.count() == 1 + c.kept; }));
    std::lock_guard lk(held.mu);
    EXPECT_EQ(held.seen[1].substr(0, held.seen[1].find('.')), std::to_string(c.messages - c.kept)) << "the oldest went";
    EXPECT_EQ(held.seen.back().substr(0, held.seen.back().find('.')), std::to_string(c.messages - 1));
    inbox->mark_closed();
  }
}

TEST(RtcpQueue, KeepsTheNewestDatagramsForALateReaderAndFailsOnceShut) {
  Runtime rt(1, 1);
  RtcpQueue queue(4);
  for (std::uint8_t i = 0; i < 10; ++i) queue.push({i});
  EXPECT_EQ(queue.dropped(), 6u);
  std::vector<std::uint8_t> got;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      auto d = co_await queue.read();
      if (d) got.push_back(d->at(0));
    }
  });
  EXPECT_EQ(got, (std::vector<std::uint8_t>{6, 7, 8, 9}));
  // A reader waiting when the peer closes ends.
  std::promise<bool> failed;
  boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<void> { failed.set_value(!(co_await queue.read())); },
      boost::asio::detached);
  queue.shut();
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  queue.push({1});
  Result<std::vector<std::uint8_t>> after = make_error("unread");
  run_on(rt, [&]() -> boost::asio::awaitable<void> { after = co_await queue.read(); });
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace quelbrin::webrtc
