// AV1 samples through GStreamer as the track sends them: real libaom frames packed to RTP,
// pushed into an appsrc of the track's caps, caught by an appsink, rebuilt and decoded.
#include "webrtc/av1_rtp_source.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <random>

#include "encode/av1.hpp"
#include "support/av1_decoder.hpp"
#include "support/av1_rtp_depacketizer.hpp"
#include "webrtc/payloader.hpp"
#include "webrtc/playout_delay.hpp"

namespace quelbrin::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Noise keeps the frames larger than one packet.
Bytes noisy_frame(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
  Bytes px(static_cast<std::size_t>(w) * h * 4);
  for (auto& b : px) b = static_cast<std::uint8_t>(rng());
  return px;
}

TEST(Av1RtpSource, EncodedFramesCrossAppsrcAndDecode) {
  gst_init(nullptr, nullptr);
  constexpr std::uint32_t kSsrc = 0x1234ABCD;
  Av1RtpSource source({96, kSsrc, 65530}, 1000, kRtpMtu);
  auto spec = payloader_spec(VideoCodec::AV1);
  ASSERT_TRUE(spec.ok() && spec->packed_by_track);

  GstElement* pipeline = gst_parse_launch("appsrc name=src format=time ! appsink name=sink sync=false", nullptr);
  ASSERT_NE(pipeline, nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstCaps* caps = gst_caps_from_string(source.caps(spec->source_caps).c_str());
  ASSERT_NE(caps, nullptr);
  g_object_set(src, "caps", caps, nullptr);
  gst_caps_unref(caps);
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  auto enc = encode::open_av1_encoder(320, 240, 30, 2'000'000);
  ASSERT_TRUE(enc.ok()) << enc.error();
  std::mt19937 rng(3);
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i) {
    auto bytes = encode::av1_encode(**enc, 320, 240, noisy_frame(320, 240, rng), i == 6);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    auto list = source.buffers(*bytes, std::uint64_t(i) * 33'333'333);
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(gst_app_src_push_buffer_list(GST_APP_SRC(src), *list), GST_FLOW_OK);
  }

  testing::Av1Decoder decoder;
  std::vector<Bytes> unit;
  int units = 0;
  bool ssrc_in_caps = false;
  while (units < kFrames) {
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
    ASSERT_NE(sample, nullptr) << "after " << units << " units";
    if (const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0)) {
      guint ssrc = 0;
      ssrc_in_caps = gst_structure_get_uint(s, "ssrc", &ssrc) && ssrc == kSsrc;
    }
    GstMapInfo map;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    ASSERT_TRUE(gst_buffer_map(buf, &map, GST_MAP_READ));
    unit.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(buf, &map);
    gst_sample_unref(sample);
    if (!(unit.back()[1] & 0x80)) continue;

    SCOPED_TRACE(::testing::Message() << "unit " << units);
    auto rebuilt = quelbrin::testing::depacketize_av1(unit, kRtpMtu);
    EXPECT_EQ(rebuilt.error, "");
    EXPECT_EQ(rebuilt.ssrc, kSsrc);
    EXPECT_EQ(rebuilt.timestamp, 1000u + units * 3000u);
    // The first frame and the forced one start new coded video sequences.
    EXPECT_EQ(rebuilt.new_sequence, units == 0 || units == 6);
    EXPECT_GT(rebuilt.packets, 1u);
    // Every packet asks the viewer to show the frame without a playout delay.
    EXPECT_EQ(rebuilt.extension, playout_delay_extension_block());
    EXPECT_TRUE(decoder.decode(rebuilt.obus));
    EXPECT_EQ(decoder.size(), std::pair(320u, 240u));
    unit.clear();
    ++units;
  }
  EXPECT_TRUE(ssrc_in_caps);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

}  // namespace
}  // namespace quelbrin::webrtc
