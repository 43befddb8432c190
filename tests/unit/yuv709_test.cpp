#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "encode/yuv709.hpp"
#include "support/bgra.hpp"

namespace quelbrin::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kIgnoredAlpha = 0x5A;  // alpha must not matter

TEST(Bt709, TablesFollowTheMatrixScaledToLimitedRange) {
  const double kr = 0.2126, kg = 0.7152, kb = 0.0722;
  for (const Bt709Fixed* k : {&kBt709Q7, &kBt709Q13}) {
    const double s = std::ldexp(1.0, k->shift);
    const double ys = 219.0 / 255.0 * s, cs = 224.0 / 255.0 * s;
    const double want[9] = {kr * ys,
                            kg * ys,
                            kb * ys,
                            -kr / (2 * (1 - kb)) * cs,
                            -kg / (2 * (1 - kb)) * cs,
                            0.5 * cs,
                            0.5 * cs,
                            -kg / (2 * (1 - kr)) * cs,
                            -kb / (2 * (1 - kr)) * cs};
    const int got[9] = {k->y[0], k->y[1], k->y[2], k->cb[0], k->cb[1], k->cb[2], k->cr[0], k->cr[1], k->cr[2]};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(got[i], std::lround(want[i])) << "shift " << k->shift << " #" << i;
  }
}

TEST(Bt709, KnownColoursInBothPrecisionsAndLayouts) {
  struct Case {
    const Bt709Fixed* k;
    std::uint8_t r, g, b;
    std::uint8_t y, cb, cr;
  };
  const Case cases[] = {
      {&kBt709Q13, 255, 0, 0, 63, 102, 240}, {&kBt709Q7, 255, 0, 0, 62, 102, 240},
      {&kBt709Q13, 255, 255, 255, 235, 128, 128}, {&kBt709Q7, 255, 255, 255, 235, 128, 128},
      {&kBt709Q13, 0, 0, 0, 16, 128, 128},        {&kBt709Q7, 0, 0, 0, 16, 128, 128},
  };
  constexpr std::uint32_t kW = 4, kH = 2;
  for (const Case& c : cases) {
    const Bytes px = testing::solid_bgra(kW, kH, c.r, c.g, c.b, kIgnoredAlpha);
    Bytes y(kW * kH), u(2), v(2), uv(4);
    ASSERT_TRUE(bgra_to_i420_bt709(px, kW, kH, *c.k, I420Planes{y, kW, u, v, 2}).ok());
    EXPECT_EQ(y, Bytes(kW * kH, c.y)) << "shift " << c.k->shift << " rgb " << int(c.r);
    EXPECT_EQ(u, Bytes(2, c.cb));
    EXPECT_EQ(v, Bytes(2, c.cr));
    Bytes y2(kW * kH);
    ASSERT_TRUE(bgra_to_nv12_bt709(px, kW, kH, *c.k, Nv12Planes{y2, kW, uv, 4}).ok());
    EXPECT_EQ(y2, y);
    EXPECT_EQ(uv, (Bytes{c.cb, c.cr, c.cb, c.cr}));
  }
}

// Every sample against the formula, with the channels' extremes mixed in: both precisions
// (the narrow sums of 7 bits and the wide ones of 13) and both layouts, on rows that are
// whole vectors (64), vectors and a tail (131), and shorter than one vector (17).
TEST(Bt709, EverySampleFollowsTheFormulaInBothPrecisionsAndLayouts) {
  for (const std::uint32_t kW : {131u, 64u, 17u}) {
    constexpr std::uint32_t kH = 5;
    Bytes px(static_cast<std::size_t>(kW) * kH * 4);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < px.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const std::uint32_t r = seed >> 24;
      px[i] = r < 40 ? 0 : r > 215 ? 255 : static_cast<std::uint8_t>(seed >> 16);
    }
    for (const Bt709Fixed* k : {&kBt709Q7, &kBt709Q13}) {
      const int s = 1 << k->shift, round = s / 2 - 1;
      const auto at = [&](std::uint32_t x, std::uint32_t y, int c) {
        return int{px[(static_cast<std::size_t>(std::min(y, kH - 1)) * kW + std::min(x, kW - 1)) * 4 + c]};
      };
      const std::uint32_t kCw = (kW + 1) / 2, kCh = (kH + 1) / 2;
      Bytes y(kW * kH), u(kCw * kCh), v(kCw * kCh), y2(kW * kH), uv(2 * kCw * kCh);
      ASSERT_TRUE(bgra_to_i420_bt709(px, kW, kH, *k, I420Planes{y, kW, u, v, kCw}).ok());
      ASSERT_TRUE(bgra_to_nv12_bt709(px, kW, kH, *k, Nv12Planes{y2, kW, uv, 2 * kCw}).ok());
      EXPECT_EQ(y2, y);
      for (std::uint32_t row = 0; row < kH; ++row) {
        for (std::uint32_t x = 0; x < kW; ++x) {
          const int sum = k->y[0] * at(x, row, 2) + k->y[1] * at(x, row, 1) + k->y[2] * at(x, row, 0);
          const int want = (sum + 16 * s + round) >> k->shift;
          ASSERT_EQ(y[row * kW + x], want) << "width " << kW << " shift " << k->shift << " at " << x << "," << row;
        }
      }
      for (std::uint32_t by = 0; by < kCh; ++by) {
        for (std::uint32_t bx = 0; bx < kCw; ++bx) {
          int mean[3];
          for (int c = 0; c < 3; ++c) {
            mean[c] = (at(2 * bx, 2 * by, c) + at(2 * bx + 1, 2 * by, c) + at(2 * bx, 2 * by + 1, c) +
                       at(2 * bx + 1, 2 * by + 1, c) + 2) >> 2;
          }
          const int cb = (k->cb[0] * mean[2] + k->cb[1] * mean[1] + k->cb[2] * mean[0] + 128 * s + round) >> k->shift;
          const int cr = (k->cr[0] * mean[2] + k->cr[1] * mean[1] + k->cr[2] * mean[0] + 128 * s + round) >> k->shift;
          const std::size_t i = by * kCw + bx;
          ASSERT_EQ(u[i], cb) << "width " << kW << " shift " << k->shift << " block " << bx << "," << by;
          ASSERT_EQ(v[i], cr) << "width " << kW << " shift " << k->shift << " block " << bx << "," << by;
          ASSERT_EQ(uv[2 * i], cb);
          ASSERT_EQ(uv[2 * i + 1], cr);
        }
      }
    }
  }
}

TEST(Bt709, ChromaIsTheRoundedBlockMeanAndLandsAtItsBlock) {
  // Block 0: blue 0,0,0,3 -> mean (3 + 2) >> 2 = 1; block 1 pure blue. Strides wider than
  // the rows must leave the padding alone.
  constexpr std::uint32_t kW = 4, kH = 2;
  Bytes px = testing::solid_bgra(kW, kH, 0, 0, 0, kIgnoredAlpha);
  px[(1 * kW + 1) * 4] = 3;
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 2; x < 4; ++x) px[(y * kW + x) * 4] = 255;
  }
  Bytes yp(2 * 8, 0xEE), u(4, 0xEE), v(4, 0xEE);
  ASSERT_TRUE(bgra_to_i420_bt709(px, kW, kH, kBt709Q7, I420Planes{yp, 8, u, v, 4}).ok());
  const int cb_one = (56 * 1 + 16447) >> 7, cb_blue = (56 * 255 + 16447) >> 7;
  EXPECT_EQ(u[0], cb_one);
  EXPECT_EQ(u[1], cb_blue);
  EXPECT_EQ(u[2], 0xEE);
  EXPECT_EQ(yp[4], 0xEE);
  EXPECT_EQ(yp[8 + 1], (8 * 3 + 2111) >> 7);
}

TEST(Bt709, OddSidesRepeatTheEdgeAndStayInBounds) {
  constexpr std::uint32_t kW = 3, kH = 3;
  const Bytes px = testing::solid_bgra(kW, kH, 255, 255, 255, kIgnoredAlpha);
  Bytes y(kW * kH), u(4), v(4), uv(8);
  ASSERT_TRUE(bgra_to_i420_bt709(px, kW, kH, kBt709Q7, I420Planes{y, kW, u, v, 2}).ok());
  EXPECT_EQ(y, Bytes(kW * kH, 235));
  EXPECT_EQ(u, Bytes(4, 128));
  ASSERT_TRUE(bgra_to_nv12_bt709(px, kW, kH, kBt709Q13, Nv12Planes{y, kW, uv, 4}).ok());
  EXPECT_EQ(uv, Bytes(8, 128));
}

TEST(Bt709, RejectsShortBuffers) {
  constexpr std::uint32_t kW = 4, kH = 4;
  const Bytes px = testing::solid_bgra(kW, kH, 1, 2, 3, kIgnoredAlpha);
  Bytes y(16), u(4), v(4), uv(8), small(3);
  const Bytes short_px(px.begin(), px.end() - 1);
  EXPECT_FALSE(bgra_to_i420_bt709(short_px, kW, kH, kBt709Q7, I420Planes{y, kW, u, v, 2}).ok());
  EXPECT_FALSE(bgra_to_i420_bt709(px, kW, kH, kBt709Q7, I420Planes{small, kW, u, v, 2}).ok());
  EXPECT_FALSE(bgra_to_i420_bt709(px, kW, kH, kBt709Q7, I420Planes{y, kW, u, small, 2}).ok());
  EXPECT_FALSE(bgra_to_i420_bt709(px, kW, kH, kBt709Q7, I420Planes{y, 2, u, v, 2}).ok());  // stride < row
  EXPECT_FALSE(bgra_to_nv12_bt709(px, kW, kH, kBt709Q7, Nv12Planes{y, kW, small, 4}).ok());
  EXPECT_FALSE(bgra_to_nv12_bt709(px, 0, kH, kBt709Q7, Nv12Planes{y, kW, uv, 4}).ok());
  auto s = bgra_to_nv12_bt709(px, kW, kH, kBt709Q7, Nv12Planes{y, kW, small, 4});
  EXPECT_EQ(s.error().rfind("bt709: ", 0), 0u) << s.error();
}

}  // namespace
}  // namespace quelbrin::encode
