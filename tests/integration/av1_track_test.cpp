// An AV1 track end to end over loopback: the agent's webrtcbin peer offers, a second
// webrtcbin in the test answers and receives. Frames from libaom go through the track,
// arrive as RTP after ICE, DTLS and SRTP, are rebuilt by the test's depacketizer and
// decoded; a keyframe request from the receiver reaches the track's keyframe hook.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#define GST_USE_UNSTABLE_API 1
#include <agent.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include "encode/av1.hpp"
#include "support/av1_rtp_depacketizer.hpp"
#include "util/runtime.hpp"
#include "webrtc/gst_peer.hpp"
#include "integration/answerer.hpp"
#include "support/av1_decoder.hpp"
#include "support/run_on.hpp"

namespace quelbrin::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

using quelbrin::testing::run_on;

// The answering side: webrtcbin with an appsink behind its one video pad.
struct Receiver {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* sink = nullptr;
  std::mutex mu;
  std::vector<std::pair<guint, std::string>> candidates;

  Receiver() {
    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "max-buffers", 2000u, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), webrtc, sink, nullptr);
    testing::use_loopback_ice(webrtc);
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint line, gchar* c, gpointer d) {
                       auto* self = static_cast<Receiver*>(d);
                       std::lock_guard lk(self->mu);
                       self->candidates.emplace_back(line, c);
                     }),
                     this);
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer d) {
                       if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
                       GstPad* sinkpad = gst_element_get_static_pad(static_cast<Receiver*>(d)->sink, "sink");
                       gst_pad_link(pad, sinkpad);
                       gst_object_unref(sinkpad);
                     }),
                     this);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~Receiver() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }

  // Takes the offer and returns the answer, already set as the local description.
  std::string answer(const std::string& offer_sdp) { return testing::answer_offer(webrtc, offer_sdp); }

  void add_candidate(const std::string& c) {
    g_signal_emit_by_name(webrtc, "add-ice-candidate", 0u, c.c_str());
  }

  // As a decoder asks for a keyframe: upstream from the sink, which the RTP session turns
  // into a PLI.
  void request_keyframe() {
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
  }

  std::optional<Bytes> next_packet(GstClockTime timeout) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), timeout);
    if (!s) return std::nullopt;
    GstBuffer* buf = gst_sample_get_buffer(s);
    GstMapInfo map;
    Bytes out;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      out.assign(map.data, map.data + map.size);
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(s);
    return out;
  }
};

Bytes noisy_frame(std::mt19937& rng) {
  Bytes px(320 * 240 * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

TEST(Av1Track, FramesReachAWebrtcbinReceiverAndDecodeAfterItsKeyframeRequest) {
  ASSERT_TRUE(ensure_gstreamer().ok());
  Runtime rt(2, 2);
  Receiver rx;

  PeerConfig cfg;
  cfg.accept_local_address = [](std::string_view a) { return a == "127.0.0.1"; };
  std::shared_ptr<PeerConnection> pc;
  PeerConnection::Video video;
  std::mutex mu;
  std::vector<std::string> local_candidates;
  std::string offer;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto made = gst_peer_factory(rt.executor(), &rt)(cfg);
    EXPECT_TRUE(made.ok());
    if (!made) co_return;
    pc = *made;
    pc->on_local_candidate([&](const std::optional<LocalCandidate>& c) {
      std::lock_guard lk(mu);
      if (c) local_candidates.push_back(c->attribute);
    });
    auto v = pc->add_video_track(VideoCodec::AV1);
    EXPECT_TRUE(v.ok()) << v.error();
    if (!v) co_return;
    video = *v;
    auto o = co_await pc->create_offer();
    EXPECT_TRUE(o.ok());
    if (!o) co_return;
    auto s = co_await pc->set_local_description("offer", *o);
    EXPECT_TRUE(s.ok());
    offer = *o;
  });
  ASSERT_TRUE(video.track && video.sender);
  std::atomic<int> keyframe_requests{0};  // taken by the sending loop
  std::atomic<int> hook_calls{0};
  video.sender->set_keyframe_hook([&] {
    ++keyframe_requests;
    ++hook_calls;
  });

  const std::string answer = rx.answer(offer);
  ASSERT_FALSE(answer.empty());
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto s = co_await pc->set_remote_description("answer", answer);
    EXPECT_TRUE(s.ok()) << s.error();
  });

  auto enc = encode::open_av1_encoder(320, 240, 30, 1'000'000);
  ASSERT_TRUE(enc.ok());
  std::mt19937 rng(5);
  testing::Av1Decoder decoder;
  std::vector<Bytes> unit;
  std::size_t sent_local = 0, sent_remote = 0;
  int decoded = 0;
  bool asked = false;
  bool packets_seen = false;
  std::uint16_t last_seq = 0;
  int gaps = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first frames go out before the transport is up and are lost: only a keyframe the
  // receiver asks for makes the stream decodable again. When the first keyframe does arrive
  // whole (a loaded machine can be that slow to write it), the frames go on until the request
  // has come back to the track all the same.
  int frame = 0;
  bool waiting_for_key = true;
  while ((decoded < 5 || hook_calls.load() == 0) && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(mu);
      for (; sent_local < local_candidates.size(); ++sent_local) rx.add_candidate(local_candidates[sent_local]);
    }
    {
      std::lock_guard lk(rx.mu);
      for (; sent_remote < rx.candidates.size(); ++sent_remote) {
        CandidateInit c;
        c.candidate = rx.candidates[sent_remote].second;
        c.sdp_mline_index = std::uint16_t(rx.candidates[sent_remote].first);
        EXPECT_TRUE(pc->add_ice_candidate(c).ok());
      }
    }
    const bool key = frame == 0 || keyframe_requests.exchange(0) > 0;
    auto bytes = encode::av1_encode(**enc, 320, 240, noisy_frame(rng), key && frame > 0);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    ++frame;
    pipeline::EncodedSample sample;
    sample.data = std::make_shared<const Bytes>(std::move(*bytes));
    sample.duration = std::chrono::microseconds(33'333);
    Status written = make_error("not written");
    run_on(rt, [&]() -> boost::asio::awaitable<void> { written = co_await video.track->write_sample(sample); });
    ASSERT_TRUE(written.ok()) << written.error();

    while (auto p = rx.next_packet(20 * GST_MSECOND)) {
      const auto seq = static_cast<std::uint16_t>(((*p)[2] << 8) | (*p)[3]);
      // A packet lost for good (a loaded machine can overrun the loopback socket) breaks
      // the references of every later frame, as for any receiver: ask for a keyframe.
      if (!packets_seen || seq != static_cast<std::uint16_t>(last_seq + 1)) {
        if (packets_seen) ++gaps;
        packets_seen = true;
        asked = true;
        waiting_for_key = true;
        unit.clear();
        rx.request_keyframe();
      }
      last_seq = seq;
      unit.push_back(std::move(*p));
      if (!(unit.back()[1] & 0x80)) continue;
      auto rebuilt = quelbrin::testing::depacketize_av1(unit, 1200);
      unit.clear();
      if (waiting_for_key && !(rebuilt.error.empty() && rebuilt.new_sequence)) continue;
      waiting_for_key = false;
      EXPECT_EQ(rebuilt.error, "");
      EXPECT_TRUE(decoder.decode(rebuilt.obus) && decoder.size() == std::pair(320u, 240u))
          << "unit " << decoded << " after " << gaps << " gaps";
      ++decoded;
    }
  }
  EXPECT_TRUE(packets_seen);
  EXPECT_TRUE(asked);
  EXPECT_GT(hook_calls.load(), 0) << "the receiver's keyframe request never reached the track";
  EXPECT_GE(decoded, 5);
  EXPECT_GT(frame, 1);
  run_on(rt, [&]() -> boost::asio::awaitable<void> { co_await pc->close(); });
}

}  // namespace
}  // namespace quelbrin::webrtc
