#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "encode/av1.hpp"
#include "encode/encoder.hpp"
#include "support/av1_decoder.hpp"
#include "support/scratch.hpp"

namespace quelbrin::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

// OBU types and the key-frame bit of the frame header, read from the low-overhead format.
struct PacketShape {
  bool valid = true;
  bool sequence_header = false;
  int frames = 0;  // OBU_FRAME or OBU_FRAME_HEADER
  bool key = false;
};

PacketShape shape_of(const Bytes& p) {
  PacketShape s;
  std::size_t i = 0;
  while (i < p.size()) {
    const std::uint8_t h = p[i++];
    const int type = (h >> 3) & 0xF;
    if (h & 0x04) ++i;  // extension byte
    if (!(h & 0x02)) return PacketShape{false};
    std::uint64_t size = 0;
    for (int shift = 0; i < p.size(); shift += 7) {
      const std::uint8_t b = p[i++];
      size |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    if (i + size > p.size()) return PacketShape{false};
    if (type == 1) s.sequence_header = true;
    if (type == 3 || type == 6) {
      ++s.frames;
      // show_existing_frame = 0, then frame_type (0 = KEY_FRAME) in the next two bits.
      s.key = size > 0 && (p[i] & 0x80) == 0 && ((p[i] >> 5) & 0x3) == 0;
    }
    i += size;
  }
  return s;
}

Bytes grey_with_bar(std::uint32_t w, std::uint32_t h, std::uint32_t bar_x) {
  Bytes px(static_cast<std::size_t>(w) * h * 4, 0x80);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = bar_x; x < bar_x + 8 && x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = p[1] = p[2] = 0xFF;
    }
  }
  return px;
}

TEST(Av1Settings, FollowTheRequest) {
  struct Case {
    std::uint32_t fps, bitrate;
    std::uint32_t timebase_den, kf_max, kbps;
  };
  for (const Case& c : {Case{60, 5'000'000, 60, 240, 5000}, Case{30, 5'000'000, 30, 120, 5000},
                        Case{0, 2'500'000, 1, 60, 2500}, Case{10, 999, 10, 60, 1}}) {
    const Av1Settings s = av1_settings_for(640, 480, c.fps, c.bitrate);
    EXPECT_EQ(s.timebase_den, c.timebase_den) << c.fps;
    EXPECT_EQ(s.max_keyframe_interval, c.kf_max) << c.fps;
    EXPECT_EQ(s.target_kbps, c.kbps) << c.bitrate;
    EXPECT_GE(s.threads, 1u);
  }
}

TEST(Av1Open, RejectsSidesOutsideTheEncodersRange) {
  struct Case {
    std::uint32_t w, h;
    bool ok;
  };
  for (const Case& c : {Case{15, 64, false}, Case{64, 15, false}, Case{65536, 64, false}, Case{64, 65536, false},
                        Case{16, 16, true}, Case{64, 64, true}}) {
    auto e = open_av1_encoder(c.w, c.h, 30, 5'000'000);
    EXPECT_EQ(e.ok(), c.ok) << c.w << "x" << c.h;
    if (!e.ok()) {
      EXPECT_EQ(e.error().rfind("libaom: ", 0), 0u) << e.error();
    }
  }
}

TEST(Av1Open, ProbeSizeOpensWithZeroedPlanes) {
  auto opened = open_av1_encoder(64, 64, 30, 5'000'000);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Av1Encoder* e = opened->get();
  EXPECT_EQ(e->y, Bytes(64 * 64, 0));
  EXPECT_EQ(e->u, Bytes(32 * 32, 0));
  EXPECT_EQ(e->v, Bytes(32 * 32, 0));
  EXPECT_EQ(e->fps, 30u);
  EXPECT_EQ(e->bitrate, 5'000'000u);
}

TEST(Av1Encode, OnePacketPerFrameKeyOnlyFirstAndOnRequest) {
  constexpr std::uint32_t kW = 96, kH = 64;
  auto opened = open_av1_encoder(kW, kH, 60, 2'500'000);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Av1Encoder* enc = opened->get();
  testing::Av1Decoder from_start;
  std::unique_ptr<testing::Av1Decoder> from_key;
  for (int f = 0; f < 8; ++f) {
    const bool force = f == 5;
    const Bytes px = grey_with_bar(kW, kH, static_cast<std::uint32_t>(f * 8));
    auto out = av1_encode(*enc, kW, kH, px, force);
    ASSERT_TRUE(out.ok()) << "frame " << f << ": " << out.error();
    const PacketShape s = shape_of(*out);
    ASSERT_TRUE(s.valid) << f;
    EXPECT_EQ(s.frames, 1) << f;
    const bool want_key = f == 0 || force;
    EXPECT_EQ(s.key, want_key) << f;
    EXPECT_EQ(s.sequence_header, want_key) << f;
    // The bar must survive the colour conversion and the plane hand-over at its place.
    const std::uint32_t bar = static_cast<std::uint32_t>(f * 8) + 3;
    ASSERT_TRUE(from_start.decode(*out)) << f;
    EXPECT_GT(from_start.luma_at(bar, kH / 2), 200) << f;
    EXPECT_LT(from_start.luma_at((bar + 40) % kW, kH / 2), 160) << f;
    // A decoder that joins at the requested key frame decodes from there on.
    if (force) from_key = std::make_unique<testing::Av1Decoder>();
    if (from_key) {
      ASSERT_TRUE(from_key->decode(*out)) << f;
      EXPECT_GT(from_key->luma_at(bar, 10), 200) << f;
    }
  }
}

TEST(Av1Encode, RejectsAnotherSizeWithoutTouchingTheEncoder) {
  auto opened = open_av1_encoder(64, 64, 30, 5'000'000);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Av1Encoder* enc = opened->get();
  const Bytes px = grey_with_bar(64, 32, 0);
  auto out = av1_encode(*enc, 64, 32, px, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "av1 boyut değişti");
  EXPECT_EQ(enc->y, Bytes(64 * 64, 0));
  auto next = av1_encode(*enc, 64, 64, grey_with_bar(64, 64, 0), false);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(shape_of(*next).key) << "the rejected frame never reached the context";
}

TEST(Av1Encode, OddSidesStayWithinThePlanes) {
  auto opened = open_av1_encoder(17, 19, 30, 2'500'000);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Av1Encoder* enc = opened->get();
  EXPECT_EQ(enc->u.size(), 9u * 10u);
  const Bytes px = grey_with_bar(17, 19, 4);
  auto out = av1_encode(*enc, 17, 19, px, false);
  ASSERT_TRUE(out.ok()) << out.error();
  testing::Av1Decoder d;
  ASSERT_TRUE(d.decode(*out));
  EXPECT_GT(d.luma_at(6, 18), 200);
}

TEST(Av1Bitrate, SwapsTheContextOnlyForANewValue) {
  auto opened = open_av1_encoder(64, 64, 30, 5'000'000);
  ASSERT_TRUE(opened.ok()) << opened.error();
  Av1Encoder* enc = opened->get();
  const Bytes px = grey_with_bar(64, 64, 8);
  ASSERT_TRUE(av1_encode(*enc, 64, 64, px, false).ok());
  const void* before = enc->context.get();
  ASSERT_TRUE(av1_set_bitrate(*enc, 5'000'000).ok());
  EXPECT_EQ(enc->context.get(), before);
  auto same = av1_encode(*enc, 64, 64, px, false);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(shape_of(*same).key);

  ASSERT_TRUE(av1_set_bitrate(*enc, 3'000'000).ok());
  EXPECT_EQ(enc->bitrate, 3'000'000u);
  auto after = av1_encode(*enc, 64, 64, px, false);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(shape_of(*after).key) << "a new context starts with a key frame";
}

TEST(Av1Bitrate, ARefusedChangeKeepsTheOldRateAndIsTriedAgain) {
  testing::LogCapture logs;
  VideoEncoder enc = open_encoder(VideoCodec::AV1, 64, 64, 60, 5'000'000);
  ASSERT_EQ(enc.effective_codec, VideoCodec::AV1);
  Av1Encoder& av1 = *std::get<Av1EncoderPtr>(enc.backend);
  const void* running = av1.context.get();
  // A recorded size libaom refuses, so that no new context can be made for any rate.
  av1.width = 8;
  logs.take();
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(set_bitrate(enc, 3'000'000).ok()) << "attempt " << attempt;
    EXPECT_EQ(av1.bitrate, 5'000'000u);
    EXPECT_EQ(enc.bitrate, 5'000'000u);
    EXPECT_EQ(av1.context.get(), running);
  }
  EXPECT_EQ(logs.take().find("encode bitrate"), std::string::npos);

  av1.width = 64;
  ASSERT_TRUE(set_bitrate(enc, 3'000'000).ok());
  EXPECT_EQ(av1.bitrate, 3'000'000u);
  EXPECT_NE(av1.context.get(), running);
  EXPECT_NE(logs.take().find("encode bitrate → 3000 kbps"), std::string::npos);
}

TEST(Av1Factory, OpensForTheProbeAndFallsBackBelowTheMinimumSide) {
  testing::LogCapture logs;
  EXPECT_EQ(probe_codec(4), VideoCodec::AV1);
  EXPECT_NE(logs.take().find("encode: av1 (64x64, 5000 kbps)"), std::string::npos);

  VideoEncoder tiny = open_encoder(VideoCodec::AV1, 8, 8, 60, 5'000'000);
  EXPECT_EQ(tiny.effective_codec, VideoCodec::H264);
  EXPECT_NE(logs.take().find("AV1 açılamadı (libaom: g_w 8 out of range [16..65535]) — H264'e düş"),
            std::string::npos);

  VideoEncoder enc = open_encoder(VideoCodec::AV1, 64, 64, 60, 5'000'000);
  ASSERT_EQ(enc.effective_codec, VideoCodec::AV1);
  auto out = encode_frame(enc, 64, 64, grey_with_bar(64, 64, 16), false);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_TRUE(shape_of(*out).key);
  ASSERT_TRUE(set_bitrate(enc, 3'000'000).ok());
  EXPECT_EQ(enc.bitrate, 3'000'000u);
}

}  // namespace
}  // namespace quelbrin::encode
