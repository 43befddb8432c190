// A session's ICE set-up on the real webrtcbin where the ICE servers' host names do not
// resolve: libnice would never end gathering with them, so the viewer would never learn
// that the agent's candidates are complete.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "support/run_on.hpp"
#include "support/scratch.hpp"
#include "util/runtime.hpp"
#include "viewer/remote_session.hpp"
#include "webrtc/gst_peer.hpp"
#include "support/eventually.hpp"

namespace quelbrin::viewer {
namespace {

using namespace std::chrono_literals;

TEST(SessionIce, GatheringEndsWithTheMarkerThoughNoIceHostResolves) {
  ASSERT_TRUE(webrtc::ensure_gstreamer().ok());
  testing::LogCapture logs("warn");
  Runtime rt{2, 2};
  StreamSettings cells;
  auto services = std::make_shared<ViewerServices>(default_viewer_services(cells, rt.executor(), &rt));
  services->make_peer = [f = services->make_peer](const webrtc::PeerConfig& cfg) {
    webrtc::PeerConfig c = cfg;
    c.accept_local_address = [](std::string_view a) { return a == "127.0.0.1"; };
    return f(c);
  };
  services->probe_codec = [](VideoCodec) { return VideoCodec::H264; };
  services->hub = nullptr;
  services->start_clipboard_listener = nullptr;

  std::mutex mu;
  std::vector<Json> forwarded;
  SessionStart args;
  args.app.runtime = &rt;
  args.viewer_id = "ice";
  // ".invalid" never resolves, with or without a name server.
  args.ice_servers = {IceServer{{"stun:stun.quelbrin-test.invalid:3478", "turn:turn.quelbrin-test.invalid?transport=tcp"},
                                "user", "secret"}};
  args.screen.width = 640;
  args.screen.height = 360;
  args.forward_candidate = [&](Json j) {
    std::lock_guard lk(mu);
    forwarded.push_back(std::move(j));
  };
  std::unique_ptr<RemoteSession> session;
  testing::run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto r = co_await RemoteSession::start(args, services);
    EXPECT_TRUE(r.ok()) << r.error();
    if (r) session = std::move(r->session);
  });
  ASSERT_TRUE(session);

  auto ended = [&] {
    std::lock_guard lk(mu);
    return !forwarded.empty() && forwarded.back() == Json{{"candidate", nullptr}};
  };
  EXPECT_TRUE(testing::eventually(ended, 20s)) << "gathering never ended";
  {
    std::lock_guard lk(mu);
    EXPECT_GE(forwarded.size(), 2u) << "the host candidates come before the marker";
  }
  const std::string log = logs.take();
  EXPECT_NE(log.find("ICE: stun:stun.quelbrin-test.invalid:3478 left out"), std::string::npos) << log;
  EXPECT_NE(log.find("ICE: turn:turn.quelbrin-test.invalid:3478?transport=tcp left out"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);

  testing::run_on(rt, [&]() { return session->close(); });
  session.reset();
}

}  // namespace
}  // namespace quelbrin::viewer
