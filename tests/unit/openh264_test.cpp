#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "encode/encoder.hpp"
#include "encode/openh264.hpp"
#include "support/h264_units.hpp"
#include "support/pipeline_fakes.hpp"

namespace quelbrin::encode {
namespace {

// The conversion as the stream's colour contract states it: single precision, fused
// multiply-adds in this order, clamp, truncate.
std::uint8_t ref_clamp(float v) { return static_cast<std::uint8_t>(std::trunc(std::clamp(v, 0.0F, 255.0F))); }
std::uint8_t ref_y(float b, float g, float r) {
  return ref_clamp(std::fma(b, 0.09765625F, std::fma(r, 0.2578125F, g * 0.50390625F)) + 16.0F);
}
std::uint8_t ref_u(float b, float g, float r) {
  return ref_clamp(std::fma(b, 0.4375F, std::fma(r, -0.1484375F, g * -0.2890625F)) + 128.0F);
}
std::uint8_t ref_v(float b, float g, float r) {
  return ref_clamp(std::fma(b, -0.0703125F, std::fma(r, 0.4375F, g * -0.3671875F)) + 128.0F);
}

std::vector<std::uint8_t> to_i420(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2, 0xEE);
  bgra_to_i420_bt601(bgra, w, h, out);
  return out;
}

TEST(Bt601Conversion, PrimaryColoursGiveTheLimitedRangeValues) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  for (const Case c : {Case{255, 255, 255, 235, 128, 128}, Case{0, 0, 0, 16, 128, 128}, Case{0, 0, 255, 81, 90, 239}}) {
    std::vector<std::uint8_t> px;
    for (int i = 0; i < 4; ++i) px.insert(px.end(), {c.b, c.g, c.r, 0});
    const auto out = to_i420(px, 2, 2);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{c.y, c.y, c.y, c.y, c.u, c.v}))
        << "bgr " << int(c.b) << "," << int(c.g) << "," << int(c.r);
  }
}

// Rows that are whole vectors and a tail (34 and 130 columns) and shorter than one (14).
TEST(Bt601Conversion, MatchesTheFloatFormulaOnRandomBlocksAndIgnoresAlpha) {
  for (const std::uint32_t w : {34u, 130u, 14u}) {
    constexpr std::uint32_t h = 18;
    std::mt19937 rng(7);
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
    const auto out = to_i420(bgra, w, h);
    auto px = [&](std::uint32_t x, std::uint32_t y, int c) { return bgra[(std::size_t{y} * w + x) * 4 + c]; };
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        ASSERT_EQ(out[std::size_t{y} * w + x], ref_y(px(x, y, 0), px(x, y, 1), px(x, y, 2)))
            << w << ": " << x << "," << y;
      }
    }
    for (std::uint32_t by = 0; by < h / 2; ++by) {
      for (std::uint32_t bx = 0; bx < w / 2; ++bx) {
        float mean[3];
        for (int c = 0; c < 3; ++c) {
          const int sum = px(2 * bx, 2 * by, c) + px(2 * bx + 1, 2 * by, c) + px(2 * bx, 2 * by + 1, c) +
                          px(2 * bx + 1, 2 * by + 1, c);
          mean[c] = static_cast<float>(sum) * 0.25F;
        }
        const std::size_t i = std::size_t{by} * (w / 2) + bx;
        ASSERT_EQ(out[std::size_t{w} * h + i], ref_u(mean[0], mean[1], mean[2])) << w << ": " << bx << "," << by;
        ASSERT_EQ(out[std::size_t{w} * h + (w / 2) * (h / 2) + i], ref_v(mean[0], mean[1], mean[2]));
      }
    }
    // Alpha plays no part.
    for (std::size_t i = 3; i < bgra.size(); i += 4) bgra[i] ^= 0xFF;
    EXPECT_EQ(to_i420(bgra, w, h), out);
  }
}

// NAL unit types of an Annex-B access unit.
using testing::has;
using testing::nal_types;

TEST(OpenH264Encoder, FirstFrameIsAnIdrWithParameterSetsEvenUnasked) {
  auto enc = open_openh264_encoder(30, 2'000'000);
  ASSERT_TRUE(enc) << enc.error();
  auto frame = testing::solid_frame(64, 48, 90);
  auto first = openh264_encode(**enc, 64, 48, frame.data.bytes(), false);
  ASSERT_TRUE(first) << first.error();
  ASSERT_GE(first->size(), 4U);
  EXPECT_EQ((std::vector<std::uint8_t>(first->begin(), first->begin() + 3)), (std::vector<std::uint8_t>{0, 0, 0}));
  const auto types = nal_types(*first);
  EXPECT_TRUE(has(types, 7) && has(types, 8) && has(types, 5)) << "SPS, PPS and IDR expected";

  auto second = openh264_encode(**enc, 64, 48, frame.data.bytes(), false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(has(nal_types(*second), 5));
  auto forced = openh264_encode(**enc, 64, 48, frame.data.bytes(), true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(has(nal_types(*forced), 5));
}

TEST(OpenH264Encoder, SizeLimitIsFourKInEitherOrientation) {
  struct Case {
    std::uint32_t w, h;
    bool ok;
  };
  for (const Case c : {Case{3840, 2160, true}, Case{2160, 3840, true}, Case{4096, 2160, false},
                       Case{2162, 2162, false}}) {
    auto enc = open_openh264_encoder(30, 8'000'000);
    ASSERT_TRUE(enc);
    auto frame = testing::solid_frame(c.w, c.h);
    auto r = openh264_encode(**enc, c.w, c.h, frame.data.bytes(), false);
    EXPECT_EQ(r.ok(), c.ok) << c.w << "x" << c.h;
    if (!r.ok()) {
      EXPECT_NE(r.error().find("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"),
                std::string::npos)
          << r.error();
    }
  }
}

TEST(OpenH264Encoder, OddSidesAreRefusedInsteadOfReadPastTheFrame) {
  auto enc = open_openh264_encoder(30, 2'000'000);
  ASSERT_TRUE(enc);
  auto frame = testing::solid_frame(33, 16);
  auto r = openh264_encode(**enc, 33, 16, frame.data.bytes(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("OpenH264 encountered an error", 0), 0U) << r.error();
}

}  // namespace
}  // namespace quelbrin::encode
