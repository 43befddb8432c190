#include "webrtc/playout_delay.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "encode/vp8.hpp"
#include "webrtc/payloader.hpp"

namespace quelbrin::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PlayoutDelay, BytesAreTwoTwelveBitCountsOfTenMilliseconds) {
  struct Case {
    std::uint32_t min_ms, max_ms;
    std::array<std::uint8_t, 3> bytes;
  };
  for (const auto& c : {Case{0, 0, {0x00, 0x00, 0x00}}, Case{100, 1000, {0x00, 0xA0, 0x64}},
                        Case{19, 29, {0x00, 0x10, 0x02}},  // whole units only
                        Case{40'950, 40'950, {0xFF, 0xFF, 0xFF}}, Case{1'000'000, 5, {0xFF, 0xF0, 0x00}}}) {
    SCOPED_TRACE(::testing::Message() << c.min_ms << " " << c.max_ms);
    EXPECT_EQ(playout_delay_bytes(c.min_ms, c.max_ms), c.bytes);
  }
  EXPECT_EQ(playout_delay_extension_block(), (Bytes{0xBE, 0xDE, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00}));
}

// A keyframe-sized H.264 access unit: parameter sets, then an IDR slice larger than a packet.
Bytes h264_access_unit() {
  Bytes au{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8,
           0, 0, 0, 1, 0x68, 0xCE, 0x0F, 0xC8,
           0, 0, 0, 1, 0x65, 0x88, 0x84};
  for (int i = 0; i < 4000; ++i) au.push_back(static_cast<std::uint8_t>(0x11 + i % 200));
  return au;
}

TEST(PlayoutDelay, EveryPacketOfEveryPayloaderCarriesNoDelay) {
  gst_init(nullptr, nullptr);
  struct Case {
    VideoCodec codec;
    Bytes sample;
  };
  // A noisy picture, so its VP8 frame takes more than one packet.
  Bytes picture(64 * 64 * 4);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>((i * 2654435761U) >> 13);
  auto vp8 = encode::vp8_encode(encode::Vp8Encoder{90.0F}, 64, 64, picture, true);
  ASSERT_TRUE(vp8.ok()) << vp8.error();
  for (const auto& c : {Case{VideoCodec::H264, h264_access_unit()}, Case{VideoCodec::VP8, *vp8}}) {
    SCOPED_TRACE(static_cast<int>(c.codec));
    auto spec = payloader_spec(c.codec);
    ASSERT_TRUE(spec.ok());
    EXPECT_NE(spec->rtp_caps.find(std::string("extmap-1=(string)\"") + kPlayoutDelayUri + "\""), std::string::npos);
    auto pay = make_payloader(c.codec);
    ASSERT_TRUE(pay.ok()) << pay.error();

    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    GstCaps* caps = gst_caps_from_string(spec->source_caps.c_str());
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, *pay, sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(src, *pay, sink, nullptr));
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    GstBuffer* in = gst_buffer_new_memdup(c.sample.data(), c.sample.size());
    GST_BUFFER_PTS(in) = 0;
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), in), GST_FLOW_OK);
    gst_app_src_end_of_stream(GST_APP_SRC(src));

    int packets = 0;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      ASSERT_TRUE(gst_rtp_buffer_map(gst_sample_get_buffer(sample), GST_MAP_READ, &rtp));
      gpointer data = nullptr;
      guint size = 0;
      const bool found = gst_rtp_buffer_get_extension_onebyte_header(&rtp, kPlayoutDelayId, 0, &data, &size);
      EXPECT_TRUE(found) << "packet " << packets;
      if (found) {
        EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size), (Bytes{0, 0, 0}));
      }
      gst_rtp_buffer_unmap(&rtp);
      gst_sample_unref(sample);
      ++packets;
    }
    EXPECT_GT(packets, 1);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
}

}  // namespace
}  // namespace quelbrin::webrtc
