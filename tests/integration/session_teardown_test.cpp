// A RemoteSession on the real webrtcbin peer, streaming over loopback to a second
// webrtcbin in this process as the viewer: the viewer's keyframe requests and receiver
// estimates steer the session, and a closed session (after a hangup or after the peer
// failed) leaves no thread behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <iostream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#define GST_USE_UNSTABLE_API 1
#include <agent.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include "integration/answerer.hpp"
#include "support/eventually.hpp"
#include "support/run_on.hpp"
#include "util/runtime.hpp"
#include "util/thread.hpp"
#include "viewer/remote_session.hpp"
#include "webrtc/gst_peer.hpp"

namespace quelbrin::viewer {
namespace {

using namespace std::chrono_literals;

using quelbrin::testing::run_on;

using quelbrin::testing::eventually;

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      out.push_back(name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The threads of `now` beyond those of `base`, name by name. GLib's shared thread pools
// ("pool-...") keep idle workers for a while whoever used them last, so they never count.
std::vector<std::string> beyond(const std::vector<std::string>& now, const std::vector<std::string>& base) {
  std::vector<std::string> out;
  std::set_difference(now.begin(), now.end(), base.begin(), base.end(), std::back_inserter(out));
  std::erase_if(out, [](const std::string& n) { return n.rfind("pool-", 0) == 0; });
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The viewer: a receive-only webrtcbin on loopback. Its callbacks only record; every call
// into it is made from the test thread.
struct Viewer {
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  GstElement* sink = nullptr;
  GObject* rtp_session = nullptr;
  std::mutex mu;
  std::vector<std::pair<guint, std::string>> candidates;
  std::atomic<std::uint64_t> rtp_buffers{0};
  std::atomic<std::uint32_t> remb_bps{0};  // added to each RTCP report while non-zero

  Viewer() {
    testing::use_loopback_ice(webrtc);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint line, gchar* c, gpointer d) {
                       auto* self = static_cast<Viewer*>(d);
                       std::lock_guard lk(self->mu);
                       self->candidates.emplace_back(line, c);
                     }),
                     this);
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer d) {
                       if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                       auto* self = static_cast<Viewer*>(d);
                       GstElement* s = testing::count_into_fakesink(self->pipeline, pad, &self->rtp_buffers);
                       std::lock_guard lk(self->mu);
                       self->sink = s;
                     }),
                     this);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~Viewer() { vanish(); }

  // Gone without a word, as a closed browser: the transport stops answering.
  void vanish() {
    if (!pipeline) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (rtp_session) g_object_unref(rtp_session);
    rtp_session = nullptr;
    gst_object_unref(pipeline);
    pipeline = nullptr;
  }

  // Gone as a killed browser is: not a datagram in or out any more, no goodbye, while its
  // pipeline stays up (ICE's own checks go on inside libnice).
  void freeze() {
    for (const char* factory : {"nicesrc", "nicesink"}) {
      GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(webrtc), factory);
      GValue item = G_VALUE_INIT;
      while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstPad* pad = gst_element_get_static_pad(element, std::strcmp(factory, "nicesrc") == 0 ? "src" : "sink");
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
        gst_object_unref(pad);
        g_value_reset(&item);
      }
      g_value_unset(&item);
      gst_iterator_free(it);
    }
  }

  // Applies the agent's offer and gives back the answer, already set as local description.
  std::string answer(const std::string& offer_sdp) {
    std::string out = testing::answer_offer(webrtc, offer_sdp);
    if (!out.empty()) hook_rtcp();
    return out;
  }

  // Receiver estimates ride on the viewer's own RTCP reports, as a browser sends them.
  void hook_rtcp() {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) return;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &rtp_session);
    gst_object_unref(rtpbin);
    if (!rtp_session) return;
    g_object_set(rtp_session, "rtcp-min-interval", guint64(200 * GST_MSECOND), nullptr);
    g_signal_connect(rtp_session, "on-sending-rtcp", G_CALLBACK(+[](GObject*, GstBuffer* buf, gboolean, gpointer d) -> gboolean {
                       const std::uint32_t bps = static_cast<Viewer*>(d)->remb_bps.load();
                       return bps != 0 && add_remb(buf, bps);
                     }),
                     this);
  }

  static bool add_remb(GstBuffer* buf, std::uint32_t bps) {
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    if (!gst_rtcp_buffer_map(buf, GST_MAP_READWRITE, &rtcp)) return false;
    GstRTCPPacket packet;
    bool ok = gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &packet);
    if (ok) {
      gst_rtcp_packet_fb_set_type(&packet, GST_RTCP_PSFB_TYPE_AFB);
      gst_rtcp_packet_fb_set_sender_ssrc(&packet, 0x5e5e5e5e);
      gst_rtcp_packet_fb_set_media_ssrc(&packet, 0);
      ok = gst_rtcp_packet_fb_set_fci_length(&packet, 3);
    }
    if (ok) {
      std::uint8_t* fci = gst_rtcp_packet_fb_get_fci(&packet);
      std::uint32_t exp = 0, mantissa = bps;
      while (mantissa >= (1u << 18)) {
        mantissa >>= 1;
        ++exp;
      }
      std::memcpy(fci, "REMB", 4);
      fci[4] = 1;
      fci[5] = static_cast<std::uint8_t>((exp << 2) | (mantissa >> 16));
      fci[6] = static_cast<std::uint8_t>(mantissa >> 8);
      fci[7] = static_cast<std::uint8_t>(mantissa);
      std::memset(fci + 8, 0, 4);
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return ok;
  }

  // As a decoder asks for a keyframe: upstream from the sink, which the RTP session turns
  // into a PLI.
  bool request_keyframe() {
    GstElement* s = nullptr;
    {
      std::lock_guard lk(mu);
      s = sink;
    }
    if (!s) return false;
    GstPad* pad = gst_element_get_static_pad(s, "sink");
    const bool sent = gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
    return sent;
  }

  void add_candidate(guint mline, const std::string& c) {
    g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, c.c_str());
  }

  std::vector<std::pair<guint, std::string>> take_candidates() {
    std::lock_guard lk(mu);
    return std::exchange(candidates, {});
  }
};

// The pipeline stand-in: one thread writing small H.264 access units to the track until
// stopped, and the keyframe request the session steers.
class FramePump final : public MediaPipeline {
 public:
  FramePump(std::shared_ptr<VideoTrack> track, boost::asio::any_io_executor ex, std::atomic<int>* alive)
      : alive_(alive) {
    ++*alive_;
    auto t = spawn_thread("test-frames", [this, track, ex] {
      static const std::vector<std::uint8_t> kUnit = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43, 0x10, 0x20};
      while (!stop_.load()) {
        pipeline::EncodedSample sample;
        sample.data = std::make_shared<const std::vector<std::uint8_t>>(kUnit);
        sample.duration = std::chrono::microseconds(33'333);
        std::promise<void> written;
        boost::asio::co_spawn(
            ex,
            [&]() -> boost::asio::awaitable<void> {
              (void)co_await track->write_sample(sample);
              written.set_value();
            },
            boost::asio::detached);
        written.get_future().wait();
        std::this_thread::sleep_for(33ms);
      }
    });
    if (t) thread_.emplace(std::move(t).value());
  }
  ~FramePump() override { stop(); }
  pipeline::KeyframeRequest keyframe_request() const override { return keyframe_; }
  void switch_screen(std::size_t, capture::StreamSize) override {}
  void stop() override {
    stop_.store(true);
    if (thread_) {
      thread_->join();
      thread_.reset();
      --*alive_;
    }
  }

 private:
  std::atomic<int>* alive_;
  std::atomic<bool> stop_{false};
  pipeline::KeyframeRequest keyframe_;
  std::optional<Thread> thread_;
};

// One runtime and its services for the sessions of a test; each session gets a fresh
// viewer.
struct Rig {
  Runtime rt{2, 2};
  ManualClock clock;
  StreamSettings cells;
  std::shared_ptr<ViewerServices> services;
  std::atomic<int> pumps{0};
  std::mutex mu;
  FramePump* pump = nullptr;  // of the session running now
  std::shared_ptr<DataChannel> files;  // of the session started last

  explicit Rig(std::optional<std::chrono::milliseconds> silence_limit = std::nullopt) {
    auto s = std::make_shared<ViewerServices>(default_viewer_services(cells, rt.executor(), &rt));
    s->clock = &clock;
    // Loopback is all this test has: the agent's filter refuses it.
    s->make_peer = [f = s->make_peer, silence_limit](const webrtc::PeerConfig& cfg) {
      webrtc::PeerConfig c = cfg;
      c.accept_local_address = [](std::string_view a) { return a == "127.0.0.1"; };
      if (silence_limit) c.silence_limit = *silence_limit;
      return f(c);
    };
    s->probe_codec = [](VideoCodec) { return VideoCodec::H264; };
    s->start_pipeline = [this](std::shared_ptr<VideoTrack> track, boost::asio::any_io_executor ex,
                               pipeline::PipelineShared) -> std::unique_ptr<MediaPipeline> {
      auto p = std::make_unique<FramePump>(std::move(track), std::move(ex), &pumps);
      std::lock_guard lk(mu);
      pump = p.get();
      return p;
    };
    s->start_clipboard_listener = nullptr;
    s->make_file_transfer = [this, f = s->make_file_transfer](const AppHandle& app, const std::string& viewer_id,
                                                              std::shared_ptr<DataChannel> channel) {
      {
        std::lock_guard lk(mu);
        files = channel;
      }
      return f(app, viewer_id, std::move(channel));
    };
    services = std::move(s);
  }

  struct Live {
    std::unique_ptr<RemoteSession> session;
    std::unique_ptr<Viewer> viewer;
    std::shared_ptr<std::atomic<int>> failures = std::make_shared<std::atomic<int>>(0);
  };

  // Starts a session, answers it and exchanges candidates until video reaches the viewer.
  Live connect(const std::string& viewer_id) {
    Live live;
    live.viewer = std::make_unique<Viewer>();
    auto sent = std::make_shared<std::mutex>();
    auto local = std::make_shared<std::vector<Json>>();
    SessionStart args;
    args.app.runtime = &rt;
    args.viewer_id = viewer_id;
    // A STUN server on loopback keeps the ICE agent from looking anywhere else.
    args.ice_servers = {IceServer{{"stun:127.0.0.1:3478"}, "", ""}};
    args.screen.width = 640;
    args.screen.height = 360;
    args.forward_candidate = [sent, local](Json j) {
      std::lock_guard lk(*sent);
      local->push_back(std::move(j));
    };
    args.on_failure = [f = live.failures] { ++*f; };
    Json offer;
    run_on(rt, [&]() -> boost::asio::awaitable<void> {
      auto r = co_await RemoteSession::start(args, services);
      EXPECT_TRUE(r.ok()) << r.error();
      if (!r) co_return;
      live.session = std::move(r->session);
      offer = r->offer;
    });
    if (!live.session) return live;
    const std::string answer = live.viewer->answer(offer["sdp"].get<std::string>());
    EXPECT_FALSE(answer.empty());
    // Named: the coroutine takes its arguments by reference and runs after this lambda returns.
    const std::string answer_type = "answer";
    (void)run_on(rt, [&]() { return live.session->apply_remote_description(answer_type, answer); });

    std::size_t forwarded = 0;
    const bool streaming = eventually(
        [&] {
          std::vector<Json> mine;
          {
            std::lock_guard lk(*sent);
            mine.assign(local->begin() + static_cast<std::ptrdiff_t>(forwarded), local->end());
            forwarded = local->size();
          }
          for (const Json& c : mine) {
            if (c["candidate"].is_string()) live.viewer->add_candidate(c["sdpMLineIndex"].get<guint>(), c["candidate"].get<std::string>());
          }
          for (const auto& [line, text] : live.viewer->take_candidates()) {
            const Json c = {{"candidate", text}, {"sdpMLineIndex", line}};
            run_on(rt, [&]() -> boost::asio::awaitable<void> { (void)co_await live.session->add_remote_candidate(c); });
          }
          return live.viewer->rtp_buffers.load() >= 5;
        },
        10s);
    EXPECT_TRUE(streaming) << "no video reached the viewer";
    return live;
  }

  void close(Live& live) {
    if (live.session) run_on(rt, [&]() { return live.session->close(); });
    live.session.reset();
  }

  std::shared_ptr<DataChannel> files_channel() {
    std::lock_guard lk(mu);
    return files;
  }

  FramePump* running_pump() {
    std::lock_guard lk(mu);
    return pump;
  }
};

TEST(SessionFeedback, ViewerKeyframeRequestAndReceiverEstimateSteerTheSession) {
  ASSERT_TRUE(webrtc::ensure_gstreamer().ok());
  Rig rig;
  auto live = rig.connect("fb");
  ASSERT_TRUE(live.session && live.viewer->rtp_buffers.load() > 0);
  FramePump* pump = rig.running_pump();
  ASSERT_NE(pump, nullptr);

  // The first frame's keyframe has been taken by now, as the encoder would.
  pump->keyframe_request().take();
  ASSERT_FALSE(pump->keyframe_request().pending());
  ASSERT_TRUE(live.viewer->request_keyframe());
  EXPECT_TRUE(eventually([&] { return pump->keyframe_request().pending(); }, 5s))
      << "the viewer's PLI never made the next frame a keyframe";

  // Past the reader's start window: the estimate, within the balanced bounds, is taken as
  // it is.
  rig.clock.advance(4s);
  const std::uint32_t before = live.session->bitrate_bps->load();
  live.viewer->remb_bps = 3'500'000;
  EXPECT_TRUE(eventually([&] { return live.session->bitrate_bps->load() != before; }, 5s))
      << "the viewer's REMB never reached the session's bitrate";
  // REMB keeps 18 bits of mantissa: 3,500,000 arrives exact.
  EXPECT_EQ(live.session->bitrate_bps->load(), 3'500'000u);
  EXPECT_EQ(rig.cells.target_bitrate_kbps.get(), 3500u);

  rig.close(live);
  EXPECT_EQ(rig.pumps.load(), 0);
}

TEST(SessionTeardown, AClosedSessionLeavesNoThreadAfterAHangupOrAPeerFailure) {
  ASSERT_TRUE(webrtc::ensure_gstreamer().ok());
  // A short silence limit: the viewer's reports come every 200 ms here.
  constexpr auto kSilence = 1500ms;
  Rig rig(kSilence);
  // The first session starts what stays for the process (GStreamer's and GLib's own).
  {
    auto warm = rig.connect("warm");
    ASSERT_TRUE(warm.session);
    rig.close(warm);
  }
  std::this_thread::sleep_for(300ms);
  const auto base = thread_names();

  struct Case {
    const char* what;
    bool peer_fails;
  };
  for (const auto c : {Case{"after a hangup", false}, Case{"after the viewer vanished", true}}) {
    SCOPED_TRACE(c.what);
    auto live = rig.connect(c.what);
    ASSERT_TRUE(live.session);
    if (c.peer_fails) {
      live.viewer->vanish();
      EXPECT_TRUE(eventually([&] { return live.failures->load() > 0; }, 10s)) << "the failure handler was not called";
    } else {
      // A live viewer is never taken for a vanished one.
      std::this_thread::sleep_for(2 * kSilence);
      EXPECT_EQ(live.failures->load(), 0);
    }
    rig.close(live);
    live.viewer.reset();
    EXPECT_EQ(rig.pumps.load(), 0);
    std::vector<std::string> extra;
    eventually([&] { return (extra = beyond(thread_names(), base)).empty(); }, 5s);
    EXPECT_TRUE(extra.empty()) << "left running: " << joined(extra);
  }
}

// A viewer that vanishes while the agent streams a file to it acknowledges nothing: the
// SCTP send buffer fills and the channel's sender waits on it. The close still ends.
TEST(SessionTeardown, TheCloseEndsThoughASendWaitsOnAViewerThatVanished) {
  ASSERT_TRUE(webrtc::ensure_gstreamer().ok());
  Rig rig;
  auto live = rig.connect("gone");
  ASSERT_TRUE(live.session);
  auto files = rig.files_channel();
  ASSERT_TRUE(files);
  ASSERT_TRUE(eventually([&] { return files->is_open(); }));
  live.viewer->freeze();

  // Far more than SCTP takes without acknowledgements, in messages this viewer takes.
  const std::vector<std::uint8_t> chunk(60 * 1024, 0x5a);
  constexpr std::uint64_t kChunks = 64;
  for (std::uint64_t i = 0; i < kChunks; ++i) {
    const Status sent = files->send_binary(chunk);
    ASSERT_TRUE(sent.ok()) << sent.error();
  }
  // SCTP has taken what it could and the rest waits: nothing more leaves for a while.
  std::uint64_t last = files->buffered_amount();
  int unchanged = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::this_thread::sleep_for(100ms);
        const std::uint64_t now = files->buffered_amount();
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
        return unchanged >= 5 && now > 0;
      },
      20s))
      << "the send never stalled: " << last;
  ASSERT_LT(last, kChunks * chunk.size()) << "SCTP took nothing at all";

  auto closed = std::make_shared<std::promise<void>>();
  boost::asio::co_spawn(
      rig.rt.executor(),
      [&live, closed]() -> boost::asio::awaitable<void> {
        co_await live.session->close();
        closed->set_value();
      },
      boost::asio::detached);
  if (closed->get_future().wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the close never ended: the pipeline's stop waits on the blocked send";
    // Nothing of this rig can be freed while the close hangs in it.
    std::fflush(stdout);
    std::_Exit(1);
  }
  live.session.reset();
  live.viewer.reset();
  EXPECT_EQ(rig.pumps.load(), 0);
}

}  // namespace
}  // namespace quelbrin::viewer
