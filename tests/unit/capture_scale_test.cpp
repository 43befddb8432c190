#include <array>
#include <atomic>
#include <new>
#include <string>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "capture/resize.hpp"
#include "capture/scale.hpp"
#include "capture/strip_pool.hpp"

namespace quelbrin::capture {
namespace {

TEST(StreamSize, FollowsTheTwoStepFit) {
  struct Case {
    std::uint32_t w, h, ew, eh;
  };
  for (const Case& c : {Case{1920, 1080, 1920, 1080}, Case{2560, 1440, 1920, 1080}, Case{3840, 2160, 1920, 1080},
                        Case{7680, 4320, 1920, 1080}, Case{1366, 768, 1366, 768}, Case{1280, 1024, 1280, 1024},
                        Case{1920, 1200, 1728, 1080}, Case{2560, 1600, 1728, 1080}, Case{3440, 1440, 1920, 802},
                        Case{5120, 1440, 1920, 540}, Case{1080, 1920, 606, 1080}, Case{1921, 1, 1920, 2},
                        Case{3, 3, 2, 2}, Case{1, 1, 0, 0}, Case{1365, 767, 1364, 766}, Case{0, 0, 0, 0},
                        Case{4294967295u, 4294967295u, 1080, 1080}, Case{100000, 1, 1920, 2}}) {
    EXPECT_EQ(stream_size_for(c.w, c.h), (StreamSize{c.ew, c.eh})) << c.w << "x" << c.h;
  }
}

TEST(StreamSize, PlanBringsLargeFramesTo4KFirst) {
  using F = ScaleFilter;
  struct Case {
    std::uint32_t w, h;
    StreamSize target;
    std::vector<ScaleStep> steps;
  };
  const std::vector<Case> cases = {
      {3840, 2160, {1920, 1080}, {{{1920, 1080}, F::Bilinear}}},
      {2560, 1440, {1920, 1080}, {{{1920, 1080}, F::Hamming}}},
      {7680, 4320, {1920, 1080}, {{{3840, 2160}, F::Bilinear}, {{1920, 1080}, F::Bilinear}}},
      {1280, 720, {1920, 1080}, {{{1920, 1080}, F::Hamming}}},
      {1920, 1080, {1920, 1080}, {}},
      // A frame over 4K whose fit is the target needs one step only.
      {5120, 2880, {3840, 2160}, {{{3840, 2160}, F::Hamming}}},
      {1920, 1080, {0, 0}, {{{0, 0}, F::Bilinear}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scale_plan(c.w, c.h, c.target), c.steps) << c.w << "x" << c.h;
}

CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint32_t bgra) {
  CapturedFrame f{FrameBuffer::uninitialized(std::size_t{w} * h * 4), w, h, false};
  auto* p = f.data.mutable_data();
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) std::memcpy(p + i * 4, &bgra, 4);
  return f;
}

TEST(ScaleFrame, FailureAndPassThroughResults) {
  // Short data: empty, source size.
  CapturedFrame short_frame{FrameBuffer::zeroed(10), 4, 4, false};
  CapturedFrame r = scale_frame(std::move(short_frame), 2, 2);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.width, 4u);
  EXPECT_EQ(r.height, 4u);

  // A zero side in the target is no error: empty data at the target size.
  r = scale_frame(solid(8, 8, 0xFF102030), 0, 6);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.width, 0u);
  EXPECT_EQ(r.height, 6u);

  // At the target already: the very same buffer comes back.
  CapturedFrame f = solid(64, 36, 0xFF102030);
  const FrameBuffer keep = f.data;
  r = scale_to_stream(std::move(f), {64, 36});
  EXPECT_TRUE(r.data.same_storage(keep));

  // A short frame that needs scaling is the failure marker.
  r = scale_to_stream(CapturedFrame{FrameBuffer::zeroed(16), 64, 36, false}, {32, 18});
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.width, 64u);
}

TEST(ScaleFrame, FlatColourStaysFlatBothFilters) {
  for (auto [sw, sh, tw, th] : {std::array<std::uint32_t, 4>{3840, 2160, 1920, 1080}, {2560, 1440, 1920, 1080},
                                {640, 360, 1919, 1077}, {33, 17, 5, 3}}) {
    CapturedFrame r = scale_frame(solid(sw, sh, 0xFF4080C0), tw, th);
    ASSERT_TRUE(r.well_formed());
    const auto* p = r.data.data();
    for (std::size_t i = 0; i < r.data.size(); i += 4) {
      ASSERT_EQ(p[i], 0xC0);
      ASSERT_EQ(p[i + 1], 0x80);
      ASSERT_EQ(p[i + 2], 0x40);
      ASSERT_EQ(p[i + 3], 0xFF);
    }
  }
}

TEST(ScaleFrame, TransparentPixelsDoNotBleedTheirColour) {
  // Left half opaque red, right half fully transparent green: with premultiplied alpha no
  // green reaches the result, and the red keeps its full value where it shows at all.
  CapturedFrame f = solid(8, 2, 0xFFFF0000);
  auto* p = f.data.mutable_data();
  for (int y = 0; y < 2; ++y)
    for (int x = 4; x < 8; ++x) {
      const std::uint32_t g = 0x0000FF00;
      std::memcpy(p + (y * 8 + x) * 4, &g, 4);
    }
  CapturedFrame r = scale_frame(std::move(f), 4, 1);
  ASSERT_TRUE(r.well_formed());
  for (int x = 0; x < 4; ++x) {
    const std::uint8_t* q = r.data.data() + x * 4;
    EXPECT_EQ(q[1], 0) << x;
    if (q[3] > 0) {
      EXPECT_GE(q[2], 250) << x;
    }
  }
}

// A straightforward double-precision convolution with the same kernels and windows; the
// fixed-point, vectorised resizer must stay within one level of it.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                                    std::uint32_t dw, std::uint32_t dh, ScaleFilter f) {
  auto kernel = [f](double x) {
    x = std::fabs(x);
    if (x >= 1.0) return 0.0;
    if (f == ScaleFilter::Bilinear) return 1.0 - x;
    if (x == 0.0) return 1.0;
    const double px = x * M_PI;
    return std::sin(px) / px * (0.54 + 0.46 * std::cos(px));
  };
  // Resamples `lines` lines of n_in pixels (4 channels, pixels adjacent) to n_out.
  auto pass = [&](const std::vector<double>& in, std::uint32_t n_in, std::uint32_t n_out, std::size_t lines) {
    const std::size_t line_step = std::size_t{n_in} * 4;
    const double scale = double(n_in) / n_out, fs = std::max(scale, 1.0), support = fs;
    std::vector<double> res;
    res.assign(lines * n_out * 4, 0);
    for (std::uint32_t o = 0; o < n_out; ++o) {
      const double c = (o + 0.5) * scale;
      const int lo = std::max(int(std::floor(c - support + 0.5)), 0);
      const int hi = std::min(int(std::floor(c + support + 0.5)), int(n_in));
      double sum = 0;
      for (int i = lo; i < hi; ++i) sum += kernel((i - c + 0.5) / fs);
      for (std::size_t l = 0; l < lines; ++l)
        for (int i = lo; i < hi; ++i)
          for (int ch = 0; ch < 4; ++ch)
            res[(l * n_out + o) * 4 + ch] += in[l * line_step + i * 4 + ch] * kernel((i - c + 0.5) / fs) / sum;
    }
    return res;
  };
  std::vector<double> d(src.begin(), src.end());
  // Horizontal: lines are rows. Between the passes values are rounded to bytes.
  auto h = pass(d, sw, dw, sh);
  for (auto& v : h) v = std::clamp(std::round(v), 0.0, 255.0);
  // Vertical: transpose by treating columns as lines.
  std::vector<double> t(std::size_t{dw} * sh * 4);
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = 0; x < dw; ++x)
      for (int c = 0; c < 4; ++c) t[(std::size_t{x} * sh + y) * 4 + c] = h[(std::size_t{y} * dw + x) * 4 + c];
  auto v = pass(t, sh, dh, dw);
  std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
  for (std::uint32_t x = 0; x < dw; ++x)
    for (std::uint32_t y = 0; y < dh; ++y)
      for (int c = 0; c < 4; ++c)
        out[(std::size_t{y} * dw + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(std::round(v[(std::size_t{x} * dh + y) * 4 + c]), 0.0, 255.0));
  return out;
}

TEST(ScaleFrame, MatchesAPlainConvolution) {
  std::mt19937 rng(7);
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  for (const Case& c : {Case{37, 23, 16, 11}, Case{10, 7, 23, 19}, Case{64, 9, 31, 9}, Case{9, 64, 9, 13},
                        Case{40, 40, 20, 20}, Case{17, 5, 4, 2}}) {
    std::vector<std::uint8_t> src(std::size_t{c.sw} * c.sh * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    for (const ScaleFilter f : {ScaleFilter::Bilinear, ScaleFilter::Hamming}) {
      std::vector<std::uint8_t> got(std::size_t{c.dw} * c.dh * 4);
      ASSERT_TRUE(convolve_resize(src.data(), c.sw, c.sh, got.data(), c.dw, c.dh, f));
      const auto want = reference(src, c.sw, c.sh, c.dw, c.dh, f);
      int worst = 0;
      for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
      EXPECT_LE(worst, 1) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " filter " << int(f);
    }
  }
}


// Every kernel set, with and without helper threads, gives the very bytes of the portable
// kernels on one thread, and those stay within one level of the plain convolution. The
// sizes hit the edges of the vector paths: rows narrower than one block, outputs whose
// window reaches the row's end, strip counts that do not divide, one axis left alone,
// both pass orders, up- and downscaling.
TEST(ScaleFrame, FastPathsGiveThePortableBytes) {
  std::mt19937 rng(11);
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  StripPool pool(3);
  const std::vector<Case> cases = {
      {1, 1, 3, 5},     {3, 1, 1, 1},     {7, 3, 5, 2},     {9, 9, 8, 8},       {17, 33, 16, 17},
      {33, 65, 31, 17}, {65, 7, 17, 7},   {7, 65, 7, 31},   {100, 37, 49, 18},  {37, 100, 18, 49},
      {129, 67, 64, 33}, {161, 91, 120, 68}, {256, 144, 192, 108}, {384, 216, 192, 108}, {11, 200, 23, 3},
      {200, 11, 3, 23}, {64, 48, 64, 17}, {40, 4, 121, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> src(std::size_t{c.sw} * c.sh * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    for (const ScaleFilter f : {ScaleFilter::Bilinear, ScaleFilter::Hamming}) {
      const std::string where = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw) +
                                "x" + std::to_string(c.dh) + " filter " + std::to_string(int(f));
      std::vector<std::uint8_t> base(std::size_t{c.dw} * c.dh * 4);
      ResizeOptions plain;
      plain.kernels = ResizeKernels::Portable;
      ASSERT_EQ(convolve_resize(src.data(), c.sw, c.sh, base.data(), c.dw, c.dh, f, plain), ResizeResult::Done)
          << where;
      const auto want = reference(src, c.sw, c.sh, c.dw, c.dh, f);
      int worst = 0;
      for (std::size_t i = 0; i < base.size(); ++i) worst = std::max(worst, std::abs(int(base[i]) - int(want[i])));
      EXPECT_LE(worst, 1) << where;
      for (const ResizeKernels k : {ResizeKernels::Portable, ResizeKernels::Sse2, ResizeKernels::Avx2}) {
        if (!resize_kernels_available(k)) continue;
        for (StripPool* p : {static_cast<StripPool*>(nullptr), &pool}) {
          ResizeOptions o;
          o.kernels = k;
          o.pool = p;
          std::vector<std::uint8_t> got(base.size(), 0xA5);
          ASSERT_EQ(convolve_resize(src.data(), c.sw, c.sh, got.data(), c.dw, c.dh, f, o), ResizeResult::Done);
          EXPECT_EQ(got, base) << where << " kernels " << int(k) << (p ? " pooled" : "");
        }
      }
    }
  }
}

// The resizer's alpha check: any source row it reads with an alpha below 255 turns the
// answer to Transparent, wherever the row lies among the strips and whoever reads it.
TEST(ScaleFrame, OpaqueOnlyFindsAnyTransparentRow) {
  StripPool pool(3);
  const std::uint32_t sw = 300, sh = 170, dw = 120, dh = 68;
  std::vector<std::uint8_t> src(std::size_t{sw} * sh * 4);
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(rng());
  for (StripPool* p : {static_cast<StripPool*>(nullptr), &pool}) {
    for (const auto [w, h] : {std::array<std::uint32_t, 2>{dw, dh}, {sw, dh}, {dw, sh}, {sw, sh}}) {
      ResizeOptions o;
      o.pool = p;
      std::vector<std::uint8_t> plain(std::size_t{w} * h * 4), checked(plain.size());
      ASSERT_EQ(convolve_resize(src.data(), sw, sh, plain.data(), w, h, ScaleFilter::Hamming, o), ResizeResult::Done);
      o.opaque_only = true;
      ASSERT_EQ(convolve_resize(src.data(), sw, sh, checked.data(), w, h, ScaleFilter::Hamming, o),
                ResizeResult::Done);
      EXPECT_EQ(checked, plain);
      for (const std::uint32_t row : {0u, 1u, 77u, sh - 1}) {
        for (const std::uint32_t col : {0u, sw - 1}) {
          std::vector<std::uint8_t> holed = src;
          holed[(std::size_t{row} * sw + col) * 4 + 3] = 254;
          EXPECT_EQ(convolve_resize(holed.data(), sw, sh, checked.data(), w, h, ScaleFilter::Hamming, o),
                    ResizeResult::Transparent)
              << w << "x" << h << " row " << row << " col " << col << (p ? " pooled" : "");
        }
      }
    }
  }
}

TEST(ScaleFrame, ATransparentCornerOfALargeFrameIsStillPremultiplied) {
  // Opaque red, one fully transparent green block in the last rows: found by the last
  // strip only, and no green may reach the result.
  CapturedFrame f = solid(1280, 720, 0xFFFF0000);
  auto* p = f.data.mutable_data();
  for (std::uint32_t y = 712; y < 720; ++y)
    for (std::uint32_t x = 1264; x < 1280; ++x) {
      const std::uint32_t g = 0x0000FF00;
      std::memcpy(p + (std::size_t{y} * 1280 + x) * 4, &g, 4);
    }
  CapturedFrame r = scale_frame(std::move(f), 640, 360);
  ASSERT_TRUE(r.well_formed());
  for (std::size_t i = 0; i < r.data.size(); i += 4) ASSERT_EQ(r.data.data()[i + 1], 0) << i / 4;
}

TEST(StripPool, RunsEveryIndexOnceAndPassesOnTheFirstError) {
  for (const unsigned helpers : {0u, 1u, 3u}) {
    StripPool pool(helpers);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> hits(round * 7 + 1);
      pool.run(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
      for (auto& h : hits) ASSERT_EQ(h.load(), 1) << helpers;
    }
    std::atomic<int> calls{0};
    EXPECT_THROW(pool.run(50,
                          [&](std::size_t i) {
                            calls.fetch_add(1);
                            if (i == 17) throw std::bad_alloc();
                          }),
                 std::bad_alloc);
    EXPECT_EQ(calls.load(), 50);
    // Still usable afterwards.
    std::atomic<int> after{0};
    pool.run(9, [&](std::size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 9);
  }
}

}  // namespace
}  // namespace quelbrin::capture
