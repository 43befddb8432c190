// ICE server host names looked up before the peer sees them, bounded in time.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/run_on.hpp"
#include "support/scratch.hpp"
#include "util/runtime.hpp"
#include "webrtc/ice_resolve.hpp"

namespace quelbrin::webrtc {
namespace {

using namespace std::chrono_literals;

struct Lookups {
  std::mutex mu;
  std::vector<std::string> asked;
  void note(const std::string& host) {
    std::lock_guard lk(mu);
    asked.push_back(host);
  }
  std::vector<std::string> sorted() {
    std::lock_guard lk(mu);
    auto out = asked;
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(IceResolve, HostNamesBecomeAddressesAndUrlsThatDoNotResolveAreLeftOut) {
  Runtime rt(1, 2);
  ManualClock clock;
  Lookups lookups;
  IceLookup how;
  how.runtime = &rt;
  how.clock = &clock;
  how.lookup = [&](const std::string& host) -> std::vector<std::string> {
    lookups.note(host);
    if (host == "relay.example") return {"10.0.0.7", "10.0.0.8"};
    return {};
  };
  const std::vector<IceServer> in = {
      {{"stun:relay.example:3478", "TURN:relay.example?transport=tcp", "stun:10.1.1.1", "stun:nowhere.invalid"}, "u", "p"},
      {{"turns:nowhere.invalid"}, "v", "q"},
      {{"http://x"}, "", ""},
      // The TLS schemes keep the name their handshake gives the server.
      {{"turns:relay.example?transport=tcp", "stuns:relay.example:443"}, "w", "r"},
  };
  testing::LogCapture logs("warn");
  std::vector<IceServer> out;
  testing::run_on(rt, [&]() -> boost::asio::awaitable<void> { out = co_await resolve_ice_servers(in, how); });
  EXPECT_EQ(out, (std::vector<IceServer>{
                     {{"stun:10.0.0.7:3478", "turn:10.0.0.7:3478?transport=tcp", "stun:10.1.1.1"}, "u", "p"},
                     {{"http://x"}, "", ""},
                     {{"turns:relay.example:5349?transport=tcp", "stuns:relay.example:443"}, "w", "r"}}));
  EXPECT_EQ(lookups.sorted(), (std::vector<std::string>{"nowhere.invalid", "relay.example"})) << "each name once";
  const std::string log = logs.take();
  EXPECT_NE(log.find("ICE: stun:nowhere.invalid:3478 left out: its host does not resolve"), std::string::npos) << log;
  EXPECT_NE(log.find("ICE: turns:nowhere.invalid:5349 left out"), std::string::npos) << log;

  // Nothing to look up: nothing is asked and the list comes back as it was.
  const std::vector<IceServer> literal = {{{"stun:10.2.2.2:3478"}, "", ""}};
  testing::run_on(rt, [&]() -> boost::asio::awaitable<void> { out = co_await resolve_ice_servers(literal, how); });
  EXPECT_EQ(out, literal);
  EXPECT_EQ(lookups.sorted().size(), 2u);
}

// A lookup that answers at once lets the start go on, on another io thread, while the
// thread that posted the lookups is still setting up the limit: nothing of the start's own
// frame may be touched by then.
TEST(IceResolve, AnAnswerThatComesAtOnceFindsTheStartWhole) {
  Runtime rt(4, 2);
  IceLookup how;
  how.runtime = &rt;
  how.limit = std::chrono::milliseconds(50);
  how.lookup = [](const std::string&) -> std::vector<std::string> { return {"10.0.0.9"}; };
  const std::vector<IceServer> in = {{{"stun:a.example:3478", "stun:b.example:3478"}, "", ""}};
  const std::vector<IceServer> want = {{{"stun:10.0.0.9:3478", "stun:10.0.0.9:3478"}, "", ""}};
  for (int round = 0; round < 300; ++round) {
    std::vector<IceServer> out;
    testing::run_on(rt, [&]() -> boost::asio::awaitable<void> { out = co_await resolve_ice_servers(in, how); });
    ASSERT_EQ(out, want) << "round " << round;
  }
}

TEST(IceResolve, ALookupThatHangsIsLeftOutAtTheLimit) {
  Runtime rt(1, 2);
  ManualClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  IceLookup how;
  how.runtime = &rt;
  how.clock = &clock;
  how.limit = 5s;
  how.lookup = [released](const std::string& host) -> std::vector<std::string> {
    if (host == "slow.example") released.wait();
    return {"10.0.0.9"};
  };
  const std::vector<IceServer> in = {{{"stun:fast.example", "turn:slow.example"}, "u", "p"}};
  testing::LogCapture logs("warn");
  auto done = boost::asio::co_spawn(rt.executor(), resolve_ice_servers(in, how), boost::asio::use_future);
  for (int i = 0; i < 5000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.sleepers(), 1u);
  clock.advance(5s - 1ms);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "the start waits for the slow name";
  clock.advance(1ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::vector<IceServer>{{{"stun:10.0.0.9:3478"}, "u", "p"}}));
  EXPECT_NE(logs.take().find("ICE: turn:slow.example:3478 left out: its host did not resolve within 5000 ms"),
            std::string::npos);
  release.set_value();  // the abandoned lookup ends on its own, and finds nobody waiting
}

// A server that lists many names and a name server that never answers: a start asks for a
// few names, never holds more than the lookups' share of the blocking pool, and the lookups
// it gave up on that had not begun are never made.
TEST(IceResolve, AStartLooksUpAFewNamesWithinTheLookupsShare) {
  Runtime rt(1, 8);
  ManualClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Lookups lookups;
  IceLookup how;
  how.runtime = &rt;
  how.clock = &clock;
  how.lookup = [&lookups, released](const std::string& host) -> std::vector<std::string> {
    lookups.note(host);
    released.wait();
    return {"10.0.0.9"};
  };
  IceServer many{{}, "u", "p"};
  for (int i = 0; i < 16; ++i) many.urls.push_back(fmt::format("turn:n{}.example", i));
  many.urls.push_back("stun:n3.example");
  const std::vector<IceServer> in = {many};
  testing::LogCapture logs("warn");
  auto done = boost::asio::co_spawn(rt.executor(), resolve_ice_servers(in, how), boost::asio::use_future);
  ASSERT_TRUE(::quelbrin::testing::eventually([&] { return clock.sleepers() == 1 && lookups.sorted().size() == 2; }));

  // Meanwhile the agent's own blocking work still has threads, several at once.
  std::atomic<int> together{0};
  std::vector<std::future<bool>> own;
  for (int i = 0; i < 5; ++i) {
    own.push_back(boost::asio::co_spawn(
        rt.executor(),
        [&]() -> boost::asio::awaitable<bool> {
          auto job = rt.spawn_blocking([&] {
            ++together;
            return ::quelbrin::testing::eventually([&] { return together.load() == 5; });
          });
          co_return co_await std::move(job);
        },
        boost::asio::use_future));
  }
  for (auto& f : own) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }

  clock.advance(kIceLookupLimit);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(done.get().empty());
  const std::string log = logs.take();
  EXPECT_NE(log.find("ICE: 12 URLs of 12 more host names left out: a start looks up at most 4"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ICE: stun:n3.example:3478 left out: its host did not resolve within 5000 ms"), std::string::npos)
      << log;

  release.set_value();
  // The lookups' queue runs in order: once this job has run, every queued lookup has had its turn.
  auto after = rt.spawn_blocking(BlockingKind::NameLookup, [] { return true; });
  EXPECT_TRUE(testing::run_on(rt, std::move(after)));
  EXPECT_EQ(lookups.sorted(), (std::vector<std::string>{"n0.example", "n1.example"}));
}

}  // namespace
}  // namespace quelbrin::webrtc
