#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fake/clipboard.hpp"
#include "support/run_on.hpp"
#include "util/thread.hpp"
#include "viewer/clipboard_listener.hpp"
#include "viewer/input_channel.hpp"
#include "webrtc/offer_sdp.hpp"

namespace quelbrin {
namespace {

using host::ClipboardHub;
using platform::fake::FakeClipboard;
using platform::fake::FakeClipboardWatch;

struct Viewer {
  std::pair<pipeline::NoticeSender, UnboundedReceiver<Json>> queue = make_unbounded<Json>();

  std::vector<std::string> clips() {
    std::vector<std::string> out;
    while (auto v = queue.second.try_recv()) {
      EXPECT_EQ((*v)["t"], "clip");
      out.push_back((*v)["text"].get<std::string>());
    }
    return out;
  }
};

// Hands one message to the "input" handler, as the channel does.
void receive(const viewer::InputHandler& handler, webrtc::ChannelMessage m) {
  Runtime rt(1, 1);
  testing::run_on(rt, [&]() -> boost::asio::awaitable<void> { co_await handler.on_message(m); });
}

struct ListenerFixture {
  ClipboardHub hub;
  FakeClipboard clipboard;

  void subscribe(Viewer& v) {
    std::lock_guard lock(hub.subscribers_mu);
    hub.subscribers.push_back(v.queue.first);
  }
  std::size_t subscribers() {
    std::lock_guard lock(hub.subscribers_mu);
    return hub.subscribers.size();
  }
  void copy(const std::string& text) {
    clipboard.set_text(text);
    viewer::handle_clipboard_change(hub, clipboard);
  }
};

TEST(ClipboardListener, SendsEachNewTextOnceAndSkipsWhatCannotBeSent) {
  struct Step {
    std::optional<std::string> clipboard;  // nothing: the read fails (no text format)
    std::vector<std::string> sent;
    std::string guard_after;
  };
  const std::string too_big(webrtc::kMaxMessageSize, 'x');
  const std::vector<Step> steps = {
      {"merhaba", {"merhaba"}, "merhaba"},
      {"merhaba", {}, "merhaba"},  // the same copy again
      {"dünya", {"dünya"}, "dünya"},
      {"merhaba", {"merhaba"}, "merhaba"},  // back to an earlier text
      {std::nullopt, {}, "merhaba"},         // an image: no text on the clipboard
      {"", {}, "merhaba"},
      {too_big, {}, "merhaba"},  // would end the viewer's notices: not sent, not remembered
      {"merhaba", {}, "merhaba"},
  };
  ListenerFixture f;
  Viewer v;
  f.subscribe(v);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.clipboard) {
      f.clipboard.set_text(*s.clipboard);
    } else {
      f.clipboard.fail_reads("panoda metin yok");
    }
    viewer::handle_clipboard_change(f.hub, f.clipboard);
    EXPECT_EQ(v.clips(), s.sent) << "step " << i;
    EXPECT_EQ(f.hub.echo_guard, s.guard_after) << "step " << i;
  }
  EXPECT_EQ(f.subscribers(), 1u) << "an unsent text drops no subscriber";
}

TEST(ClipboardListener, ReachesEverySessionAndDropsEndedOnes) {
  ListenerFixture f;
  Viewer a, b, c;
  f.subscribe(a);
  f.subscribe(b);
  f.subscribe(c);
  f.copy("bir");
  EXPECT_EQ(a.clips(), std::vector<std::string>{"bir"});
  EXPECT_EQ(b.clips(), std::vector<std::string>{"bir"});
  EXPECT_EQ(c.clips(), std::vector<std::string>{"bir"});

  b.queue.second.close();  // b's notice task has ended
  f.copy("iki");
  EXPECT_EQ(a.clips(), std::vector<std::string>{"iki"});
  EXPECT_EQ(c.clips(), std::vector<std::string>{"iki"});
  {
    std::lock_guard lock(f.hub.subscribers_mu);
    ASSERT_EQ(f.hub.subscribers.size(), 2u);
    EXPECT_TRUE(f.hub.subscribers[0].same_queue(a.queue.first)) << "the others keep their order";
    EXPECT_TRUE(f.hub.subscribers[1].same_queue(c.queue.first));
  }

  // After the last session: remembered, sent to nobody, and not sent to a later session.
  a.queue.second.close();
  c.queue.second.close();
  f.copy("üç");
  EXPECT_EQ(f.subscribers(), 0u);
  EXPECT_EQ(f.hub.echo_guard, "üç");
  Viewer later;
  f.subscribe(later);
  f.copy("üç");
  EXPECT_TRUE(later.clips().empty());
}

TEST(ClipboardListener, ViewerTextIsNotEchoedBack) {
  ListenerFixture f;
  Viewer v;
  f.subscribe(v);
  auto clipboard = std::make_shared<FakeClipboard>();
  auto input = host::make_input_queue();
  viewer::InputHandler handler{input.first, v.queue.first, clipboard, &f.hub, nullptr};

  receive(handler, webrtc::ChannelMessage{false, R"({"t":"clip_set","text":"görüntüleyiciden"})"});
  viewer::handle_clipboard_change(f.hub, *clipboard);
  EXPECT_TRUE(v.clips().empty());

  // A failed write still leaves the viewer's text in the guard: the viewer knows it.
  clipboard->fail_writes("pano: sahiplik alınamadı");
  receive(handler, webrtc::ChannelMessage{false, R"({"t":"clip_set","text":"ikinci"})"});
  EXPECT_EQ(f.hub.echo_guard, "ikinci");
  clipboard->set_text("yerel");
  viewer::handle_clipboard_change(f.hub, *clipboard);
  EXPECT_EQ(v.clips(), std::vector<std::string>{"yerel"});
}

TEST(ClipboardListener, ClipGetAnswersEmptyForTextTooLargeForTheChannel) {
  auto clipboard = std::make_shared<FakeClipboard>();
  ClipboardHub hub;
  Viewer v;
  auto input = host::make_input_queue();
  viewer::InputHandler handler{input.first, v.queue.first, clipboard, &hub, nullptr};
  // Escaping makes a control character six bytes long on the wire.
  clipboard->set_text(std::string(webrtc::kMaxMessageSize / 6 + 1, '\x01'));
  receive(handler, webrtc::ChannelMessage{false, R"({"t":"clip_get"})"});
  EXPECT_EQ(v.clips(), std::vector<std::string>{""});
}

TEST(ClipboardListener, ThreadHandlesEveryReportedChangeUntilStopped) {
  ListenerFixture f;
  FakeClipboardWatch watch;
  Viewer v;
  f.subscribe(v);
  auto thread = spawn_thread("quelbrin-clip", [&] { viewer::run_clipboard_listener(f.hub, f.clipboard, watch); });
  ASSERT_TRUE(thread.ok());
  ASSERT_TRUE(watch.wait_idle());
  f.clipboard.set_text("ilk");
  watch.report_change();
  ASSERT_TRUE(watch.wait_idle());
  EXPECT_EQ(v.clips(), std::vector<std::string>{"ilk"});
  watch.stop();
  EXPECT_TRUE(thread->join_for(5000));
}

}  // namespace
}  // namespace quelbrin
