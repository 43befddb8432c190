#include <gtest/gtest.h>

#include "encode/codec.hpp"
#include "encode/encoder.hpp"
#include "support/pipeline_fakes.hpp"
#include "support/scratch.hpp"

namespace quelbrin::encode {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(CodecChoice, PreferenceNamesAndResolution) {
  testing::LogCapture logs;
  struct Case {
    std::uint32_t pref;
    const char* name;
    VideoCodec codec;
    bool warns;
  };
  for (const Case c : {Case{0, "auto", VideoCodec::H264, false}, Case{1, "h264", VideoCodec::H264, false},
                       Case{2, "vp8", VideoCodec::VP8, false}, Case{3, "vp9", VideoCodec::VP9, false},
                       Case{4, "av1", VideoCodec::AV1, false}, Case{5, "h265", VideoCodec::H264, true},
                       Case{6, "auto", VideoCodec::H264, false}, Case{99, "auto", VideoCodec::H264, false}}) {
    EXPECT_EQ(encoder_pref_name(c.pref), c.name);
    EXPECT_EQ(resolve_codec(encoder_pref_name(c.pref)), c.codec) << c.pref;
    EXPECT_EQ(contains(logs.take(), "H265 seçildi; tarayıcı WebRTC H265 decode güvenilir değil — H264 kullanılıyor"),
              c.warns)
        << c.pref;
  }
  EXPECT_EQ(resolve_codec("hevc"), VideoCodec::H264);
  EXPECT_TRUE(contains(logs.take(), "WARN  quelbrin_agent_lib::encode::codec] H265 seçildi"));
  EXPECT_EQ(resolve_codec("H264-ish"), VideoCodec::H264);
}

TEST(EncoderFactory, Vp9AsksForVp8WithTheQualityOfTheBitrate) {
  testing::LogCapture logs;
  struct Case {
    VideoCodec asked;
    std::uint32_t bitrate;
    float quality;
    const char* line;
  };
  for (const Case c : {Case{VideoCodec::VP9, 5'000'000, 68.75F, "encode: VP8/libwebp (64x64, 5000 kbps) [VP9 tercihi→VP8]"},
                       Case{VideoCodec::VP8, 2'500'000, 46.875F, "encode: VP8/libwebp (64x64, 2500 kbps)\n"},
                       Case{VideoCodec::VP8, 9'000'000, 95.0F, "encode: VP8/libwebp (64x64, 9000 kbps)\n"},
                       Case{VideoCodec::VP8, 0, 25.0F, "(64x64, 0 kbps)"}}) {
    auto enc = open_encoder(c.asked, 64, 64, 60, c.bitrate);
    EXPECT_EQ(enc.effective_codec, VideoCodec::VP8);
    ASSERT_TRUE(std::holds_alternative<Vp8Encoder>(enc.backend));
    EXPECT_FLOAT_EQ(std::get<Vp8Encoder>(enc.backend).quality, c.quality);
    EXPECT_TRUE(contains(logs.take(), c.line)) << c.line;
  }
}

TEST(EncoderFactory, H264AndH265AlwaysEndInAWorkingH264Encoder) {
  testing::LogCapture logs;
  for (VideoCodec asked : {VideoCodec::H264, VideoCodec::H265}) {
    auto enc = open_encoder(asked, 64, 64, 60, 5'000'000);
    EXPECT_EQ(enc.effective_codec, VideoCodec::H264);
    EXPECT_EQ(enc.width, 64U);
    EXPECT_EQ(enc.fps, 60U);
    EXPECT_EQ(enc.bitrate, 5'000'000U);
    auto frame = testing::solid_frame(64, 64);
    auto out = encode_frame(enc, 64, 64, frame.data.bytes(), true);
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(out->empty());
  }
}

TEST(EncoderFactory, ProbeOpensA64x64EncoderAndReportsItsCodec) {
  testing::LogCapture logs;
  EXPECT_EQ(probe_codec(0), VideoCodec::H264);
  EXPECT_EQ(probe_codec(3), VideoCodec::VP8);
  const std::string text = logs.take();
  EXPECT_TRUE(contains(text, "(64x64, 5000 kbps)")) << text;
}

TEST(EncodeFrame, CommonChecksRejectBadFramesBeforeTheBackend) {
  auto enc = open_encoder(VideoCodec::H264, 64, 64, 60, 5'000'000);
  auto frame = testing::solid_frame(64, 64);
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    const char* error;
  };
  for (const Case c : {Case{64, 64, 64 * 64 * 4 - 1, "kare boyut uyumsuz: 64x64 ama 16383 byte"},
                       Case{0, 64, 64 * 64 * 4, "kare boyut uyumsuz: 0x64 ama 16384 byte"},
                       Case{32, 32, 32 * 32 * 4, "encoder boyut değişti: 64x64 → 32x32"},
                       Case{0x80000000U, 0x80000000U, 16, "kare boyut uyumsuz: 2147483648x2147483648 ama 16 byte"}}) {
    auto r = encode_frame(enc, c.w, c.h, frame.data.bytes().first(std::min(c.bytes, frame.data.size())), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The encoder was not disturbed by the refusals.
  auto ok = encode_frame(enc, 64, 64, frame.data.bytes(), false);
  EXPECT_TRUE(ok) << ok.error();
}

TEST(SetBitrate, OpenH264IsReplacedAndTheChangeLogged) {
  testing::LogCapture logs;
  // The last link of the chain, as a machine without the transform reaches it.
  auto made = open_openh264_encoder(60, 5'000'000);
  ASSERT_TRUE(made.ok());
  VideoEncoder enc{.backend = std::move(made).value(), .width = 64, .height = 64, .fps = 60, .bitrate = 5'000'000};
  auto frame = testing::solid_frame(64, 64);
  ASSERT_TRUE(encode_frame(enc, 64, 64, frame.data.bytes(), false));
  ASSERT_TRUE(set_bitrate(enc, 5'600'000));
  EXPECT_EQ(enc.bitrate, 5'600'000U);
  EXPECT_TRUE(contains(logs.take(), "INFO  quelbrin_agent_lib::encode] encode bitrate → 5600 kbps"));
  // The new instance starts again with an IDR.
  auto out = encode_frame(enc, 64, 64, frame.data.bytes(), false);
  ASSERT_TRUE(out);
  bool idr = false;
  for (std::size_t i = 0; i + 3 < out->size(); ++i) idr |= (*out)[i] == 0 && (*out)[i + 1] == 0 && (*out)[i + 2] == 1 && ((*out)[i + 3] & 0x1F) == 5;
  EXPECT_TRUE(idr);
}

TEST(SetBitrate, Vp8QualityFollowsInPlace) {
  auto enc = open_encoder(VideoCodec::VP8, 64, 64, 60, 5'000'000);
  ASSERT_TRUE(set_bitrate(enc, 8'000'000));
  EXPECT_FLOAT_EQ(std::get<Vp8Encoder>(enc.backend).quality, 95.0F);
  EXPECT_EQ(enc.bitrate, 8'000'000U);
}

}  // namespace
}  // namespace quelbrin::encode
