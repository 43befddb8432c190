// The session manager's real backend for one viewer under a private Xvfb: the viewer is a
// second webrtcbin in this process that answers the offer over the machine's own non-
// loopback address, and the test waits for the screen's video to arrive there.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "core/signaling_context.hpp"
#include "integration/answerer.hpp"
#include "support/xvfb_server.hpp"
#include "session/session_manager.hpp"
#include "support/run_on.hpp"
#include "support/scratch.hpp"
#include "util/runtime.hpp"
#include "viewer/viewer_services.hpp"
#include "webrtc/gst_peer.hpp"
#include "webrtc/ice.hpp"

namespace quelbrin {
namespace {

using testing::run_on;

// An IPv4 address of this machine that the agent's address filter accepts.
std::optional<std::string> usable_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (webrtc::accept_candidate_ip(text)) out = text;
  }
  freeifaddrs(list);
  return out;
}

// The viewer: a receive-only webrtcbin. Its callbacks only record; every call into it is
// made from the test thread.
struct ViewerBin {
  GstElement* pipeline = gst_pipeline_new("viewer");
  GstElement* webrtc = gst_element_factory_make("webrtcbin", "viewer-webrtc");
  std::mutex mu;
  std::vector<Json> candidates;
  std::atomic<std::uint64_t> rtp_buffers{0};

  ViewerBin() {
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer self) {
                       auto* v = static_cast<ViewerBin*>(self);
                       std::lock_guard lk(v->mu);
                       v->candidates.push_back(Json{{"candidate", c}, {"sdpMLineIndex", mline}});
                     }),
                     this);
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                       if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                       auto* v = static_cast<ViewerBin*>(self);
                       testing::count_into_fakesink(v->pipeline, pad, &v->rtp_buffers);
                     }),
                     this);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~ViewerBin() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }

  // Applies the agent's offer and gives back the answer's SDP text.
  std::string answer(const std::string& offer_sdp) { return testing::answer_offer(webrtc, offer_sdp); }

  void add_candidate(const Json& c) {
    if (!c.is_object() || !c["candidate"].is_string()) return;
    const std::string line = c["candidate"].get<std::string>();
    const guint mline = c.value("sdpMLineIndex", 0u);
    g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, line.c_str());
  }

  std::vector<Json> take_candidates() {
    std::lock_guard lk(mu);
    return std::exchange(candidates, {});
  }
};

TEST(ViewerSession, ARealSessionStreamsTheScreenToAnAnsweringViewer) {
  ASSERT_TRUE(webrtc::ensure_gstreamer().ok());
  const auto address = usable_address();
  if (!address) GTEST_SKIP() << "no non-loopback IPv4 address for ICE";
  testing::XvfbServer xvfb("1280x720x24");
  ASSERT_TRUE(xvfb.running());

  Runtime rt(2, 2);
  testing::ScratchDir config;
  auto context = make_signaling_context("123456789", "host1", {"wss://r/ws", target_source::kFallback, {}, {}, false},
                                        config.path());
  // A STUN server on this machine keeps the ICE agent from reaching anywhere else.
  (*context->ice_config->try_write())->servers = {Json{{"urls", "stun:" + *address + ":3478"}}};
  auto [tx, rx] = make_unbounded<Json>();
  AppHandle app{nullptr, std::make_shared<StateRegistry>(), &rt};
  auto manager = make_session_manager(app, context, std::move(tx), default_viewer_backend(app));

  const std::string viewer_id = "V";
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    co_await admit_viewer(*manager, viewer_id);
    Status offered = co_await offer_screens(manager, viewer_id);
    EXPECT_TRUE(offered.ok()) << offered.error();
  });

  // The one screen: the session starts at once and its offer goes out first.
  auto offer_message = rx.try_recv();
  ASSERT_TRUE(offer_message.has_value());
  ASSERT_EQ((*offer_message)["type"], "signal");
  const Json& data = (*offer_message)["data"];
  ASSERT_TRUE(data.contains("sdp")) << data.dump();
  EXPECT_EQ(data["stream"], Json({{"height", 720}, {"width", 1280}}));
  EXPECT_NE(data["sdp"]["sdp"].get<std::string>().find("H264/90000"), std::string::npos);

  ViewerBin viewer;
  const std::string answer = viewer.answer(data["sdp"]["sdp"].get<std::string>());
  ASSERT_FALSE(answer.empty());
  const Json answer_data = {{"sdp", {{"type", "answer"}, {"sdp", answer}}}};
  run_on(rt, [&]() { return handle_viewer_signal(manager, viewer_id, answer_data); });

  // Candidates both ways until the video arrives at the viewer.
  std::size_t agent_candidates = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (viewer.rtp_buffers.load() < 10 && std::chrono::steady_clock::now() < deadline) {
    while (auto m = rx.try_recv()) {
      const Json& d = (*m)["data"];
      if (!d.contains("ice")) continue;
      if (d["ice"]["candidate"].is_null()) continue;
      const std::string line = d["ice"]["candidate"].get<std::string>();
      EXPECT_EQ(line.find(" 127."), std::string::npos) << line;
      ++agent_candidates;
      viewer.add_candidate(d["ice"]);
    }
    for (const Json& c : viewer.take_candidates()) {
      const Json ice = {{"ice", c}};
      run_on(rt, [&]() { return handle_viewer_signal(manager, viewer_id, ice); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(agent_candidates, 0u);
  EXPECT_GE(viewer.rtp_buffers.load(), 10u) << "the screen's video reaches the viewer";

  run_on(rt, [&]() { return end_viewer_session(*manager, viewer_id, true); });
  EXPECT_TRUE((*manager->sessions.try_read())->empty());
  {
    std::lock_guard lk(host::clipboard_hub().subscribers_mu);
    EXPECT_TRUE(host::clipboard_hub().subscribers.empty()) << "the ended session left the clipboard list";
  }
}

}  // namespace
}  // namespace quelbrin
