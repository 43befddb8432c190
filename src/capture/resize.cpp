#include "capture/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#define QUELBRIN_X86 1
#endif

namespace quelbrin::capture {
namespace {

// 14 fractional bits keep every weight (at most 1.0) inside a signed 16-bit lane, so two
// taps go through one multiply-add; 255 × the weight sum still fits 32 bits.
constexpr int kPrecision = 14;
constexpr std::int32_t kRound = 1 << (kPrecision - 1);

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

double hamming(double x) {
  x = std::fabs(x);
  if (x == 0.0) return 1.0;
  if (x >= 1.0) return 0.0;
  x *= std::numbers::pi;
  return std::sin(x) / x * (0.54 + 0.46 * std::cos(x));
}

// Per output position: the first source sample and the weights over an even-length window
// (the last weight may be a 0 pad, so taps always come in pairs).
struct Axis {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> taps;  // real taps (before padding)
  std::vector<std::int16_t> weights;
  std::uint32_t stride = 0;  // weights per position, even
};

Axis make_axis(std::uint32_t in, std::uint32_t out, ScaleFilter filter) {
  const double scale = static_cast<double>(in) / out;
  const double filterscale = std::max(scale, 1.0);
  const double support = 1.0 * filterscale;
  const auto window = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  Axis a;
  a.stride = window + (window & 1u);
  a.first.resize(out);
  a.taps.resize(out);
  a.weights.assign(std::size_t{out} * a.stride, 0);
  std::vector<double> w(window);
  auto kernel = filter == ScaleFilter::Bilinear ? triangle : hamming;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    const double lo = std::max(std::floor(center - support + 0.5), 0.0);
    const double hi = std::min(std::floor(center + support + 0.5), static_cast<double>(in));
    auto xmin = static_cast<std::uint32_t>(lo);
    auto count = static_cast<std::uint32_t>(std::max(hi - lo, 0.0));
    count = std::min(count, window);
    double sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      w[k] = kernel((xmin + k - center + 0.5) / filterscale);
      sum += w[k];
    }
    if (count == 0 || sum == 0.0) {
      // A window with no weight cannot happen for in, out >= 1, but must not divide by 0.
      xmin = std::min(static_cast<std::uint32_t>(center), in - 1);
      count = 1;
      w[0] = 1.0;
      sum = 1.0;
    }
    a.first[o] = xmin;
    a.taps[o] = count;
    // Rounded so the fixed-point weights of one position add up to exactly 1.0: a flat
    // colour stays that colour.
    std::int32_t total = 0;
    std::int16_t* dst = &a.weights[std::size_t{o} * a.stride];
    std::uint32_t biggest = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      dst[k] = static_cast<std::int16_t>(std::lround(w[k] / sum * (1 << kPrecision)));
      total += dst[k];
      if (dst[k] > dst[biggest]) biggest = k;
    }
    dst[biggest] = static_cast<std::int16_t>(dst[biggest] + ((1 << kPrecision) - total));
  }
  return a;
}

inline std::uint8_t clamp8(std::int32_t v) {
  v >>= kPrecision;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

#if defined(QUELBRIN_X86)
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Weights of the horizontal pass laid out for the AVX2 kernel: per output pixel, per
// group of four taps, eight 32-bit words (w0|w1 four times, then w2|w3 four times).
struct WideWeights {
  std::vector<std::int32_t> words;
  std::vector<std::uint32_t> groups;  // groups of four taps per output pixel
  std::uint32_t max_groups = 0;
};

WideWeights widen(const Axis& ax) {
  WideWeights ww;
  const std::size_t out = ax.first.size();
  for (std::size_t x = 0; x < out; ++x) ww.max_groups = std::max(ww.max_groups, (ax.taps[x] + 3) / 4);
  ww.groups.resize(out);
  ww.words.assign(out * ww.max_groups * 8, 0);
  for (std::size_t x = 0; x < out; ++x) {
    const std::int16_t* w = &ax.weights[x * ax.stride];
    const std::uint32_t n = ax.taps[x];
    ww.groups[x] = (n + 3) / 4;
    for (std::uint32_t g = 0; g < ww.groups[x]; ++g) {
      auto tap = [&](std::uint32_t k) -> std::uint16_t { return k < n ? static_cast<std::uint16_t>(w[k]) : 0; };
      const std::int32_t lo = tap(4 * g) | (std::int32_t{tap(4 * g + 1)} << 16);
      const std::int32_t hi = tap(4 * g + 2) | (std::int32_t{tap(4 * g + 3)} << 16);
      std::int32_t* dst = &ww.words[(x * ww.max_groups + g) * 8];
      for (int i = 0; i < 4; ++i) {
        dst[i] = lo;
        dst[4 + i] = hi;
      }
    }
  }
  return ww;
}

#endif

// One output pixel of the horizontal pass, two taps per step.
inline void narrow_pixel(const std::uint8_t* p, const std::int16_t* w, std::uint32_t n, std::uint8_t* out) {
#if defined(QUELBRIN_X86)
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = _mm_set1_epi32(kRound);
  std::uint32_t k = 0;
  for (; k + 1 < n; k += 2) {
    // Two neighbouring pixels, channel-interleaved as (c of k, c of k+1) pairs.
    const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * 4)), zero);
    const __m128i pairs = _mm_unpacklo_epi16(px, _mm_unpackhi_epi64(px, px));
    const std::int32_t wk = static_cast<std::uint16_t>(w[k]) | (static_cast<std::int32_t>(w[k + 1]) << 16);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi32(wk)));
  }
  if (k < n) {
    std::int32_t one;
    std::memcpy(&one, p + k * 4, 4);
    const __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128(one), zero);
    const __m128i pairs = _mm_unpacklo_epi16(px, zero);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi32(static_cast<std::uint16_t>(w[k]))));
  }
  acc = _mm_srai_epi32(acc, kPrecision);
  acc = _mm_packs_epi32(acc, acc);
  acc = _mm_packus_epi16(acc, acc);
  const std::int32_t packed = _mm_cvtsi128_si32(acc);
  std::memcpy(out, &packed, 4);
#else
  std::int32_t acc[4] = {kRound, kRound, kRound, kRound};
  for (std::uint32_t k = 0; k < n; ++k)
    for (int c = 0; c < 4; ++c) acc[c] += p[k * 4 + c] * w[k];
  for (int c = 0; c < 4; ++c) out[c] = clamp8(acc[c]);
#endif
}

#if defined(QUELBRIN_X86)
// A whole row, four source pixels per step; a pixel whose last group would read past the
// row takes the narrow path.
__attribute__((target("avx2"))) void horizontal_row_avx2(const std::uint8_t* row, std::uint32_t sw, std::uint8_t* out,
                                                         std::uint32_t dw, const Axis& ax, const WideWeights& wide) {
  // Within each 128-bit half: (c of pixel 0, c of pixel 1) pairs for every channel c.
  const __m256i pair_up = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                           0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i round = _mm_set1_epi32(kRound);
  for (std::uint32_t x = 0; x < dw; ++x) {
    const std::uint32_t first = ax.first[x];
    const std::uint32_t groups = wide.groups[x];
    const std::uint8_t* p = row + std::size_t{first} * 4;
    if (first + groups * 4 > sw) {
      narrow_pixel(p, &ax.weights[std::size_t{x} * ax.stride], ax.taps[x], out + std::size_t{x} * 4);
      continue;
    }
    const std::int32_t* words = &wide.words[std::size_t{x} * wide.max_groups * 8];
    __m256i acc = _mm256_setzero_si256();
    for (std::uint32_t g = 0; g < groups; ++g) {
      const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::size_t{g} * 16));
      const __m256i px = _mm256_shuffle_epi8(_mm256_cvtepu8_epi16(four), pair_up);
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + std::size_t{g} * 8));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(px, w));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    sum = _mm_srai_epi32(_mm_add_epi32(sum, round), kPrecision);
    sum = _mm_packs_epi32(sum, sum);
    sum = _mm_packus_epi16(sum, sum);
    const std::int32_t packed = _mm_cvtsi128_si32(sum);
    std::memcpy(out + std::size_t{x} * 4, &packed, 4);
  }
}
#endif

void horizontal(const std::uint8_t* src, std::uint32_t sw, std::uint8_t* dst, std::uint32_t dw, std::uint32_t rows,
                const Axis& ax) {
  const std::size_t src_stride = std::size_t{sw} * 4;
  const std::size_t dst_stride = std::size_t{dw} * 4;
#if defined(QUELBRIN_X86)
  if (has_avx2()) {
    const WideWeights wide = widen(ax);
    for (std::uint32_t y = 0; y < rows; ++y) horizontal_row_avx2(src + y * src_stride, sw, dst + y * dst_stride, dw, ax, wide);
    return;
  }
#endif
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = src + y * src_stride;
    std::uint8_t* out = dst + y * dst_stride;
    for (std::uint32_t x = 0; x < dw; ++x)
      narrow_pixel(row + std::size_t{ax.first[x]} * 4, &ax.weights[std::size_t{x} * ax.stride], ax.taps[x],
                   out + std::size_t{x} * 4);
  }
}

#if defined(QUELBRIN_X86)
// The same row kernel as below, 32 bytes at a time.
__attribute__((target("avx2"))) std::size_t vertical_row_avx2(const std::uint8_t* base, std::size_t stride,
                                                               const std::int16_t* w, std::uint32_t n,
                                                               std::uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= stride; i += 32) {
    __m256i acc[4];
    for (auto& a : acc) a = _mm256_set1_epi32(kRound);
    for (std::uint32_t k = 0; k < n; k += 2) {
      const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + k * stride + i));
      const __m256i r1 =
          k + 1 < n ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + (k + 1) * stride + i)) : r0;
      const std::int32_t wk =
          static_cast<std::uint16_t>(w[k]) | (k + 1 < n ? static_cast<std::int32_t>(w[k + 1]) << 16 : 0);
      const __m256i wv = _mm256_set1_epi32(wk);
      // Lane-wise unpacks keep each 128-bit half to itself; the packs below undo it alike.
      const __m256i lo0 = _mm256_unpacklo_epi8(r0, zero), hi0 = _mm256_unpackhi_epi8(r0, zero);
      const __m256i lo1 = _mm256_unpacklo_epi8(r1, zero), hi1 = _mm256_unpackhi_epi8(r1, zero);
      acc[0] = _mm256_add_epi32(acc[0], _mm256_madd_epi16(_mm256_unpacklo_epi16(lo0, lo1), wv));
      acc[1] = _mm256_add_epi32(acc[1], _mm256_madd_epi16(_mm256_unpackhi_epi16(lo0, lo1), wv));
      acc[2] = _mm256_add_epi32(acc[2], _mm256_madd_epi16(_mm256_unpacklo_epi16(hi0, hi1), wv));
      acc[3] = _mm256_add_epi32(acc[3], _mm256_madd_epi16(_mm256_unpackhi_epi16(hi0, hi1), wv));
    }
    for (auto& a : acc) a = _mm256_srai_epi32(a, kPrecision);
    const __m256i lo = _mm256_packs_epi32(acc[0], acc[1]);
    const __m256i hi = _mm256_packs_epi32(acc[2], acc[3]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(lo, hi));
  }
  return i;
}

#endif

void vertical(const std::uint8_t* src, std::uint32_t width, std::uint8_t* dst, std::uint32_t dh, const Axis& ax) {
  const std::size_t stride = std::size_t{width} * 4;
#if defined(QUELBRIN_X86)
  const bool avx2 = has_avx2();
#endif
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint8_t* base = src + std::size_t{ax.first[y]} * stride;
    const std::int16_t* w = &ax.weights[std::size_t{y} * ax.stride];
    const std::uint32_t n = ax.taps[y];
    std::uint8_t* out = dst + y * stride;
    std::size_t i = 0;
#if defined(QUELBRIN_X86)
    if (avx2) i = vertical_row_avx2(base, stride, w, n, out);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= stride; i += 16) {
      __m128i acc[4];
      for (auto& a : acc) a = _mm_set1_epi32(kRound);
      std::uint32_t k = 0;
      for (; k < n; k += 2) {
        const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + k * stride + i));
        // An odd last tap pairs with its own row under a 0 weight: no read past the window.
        const __m128i r1 =
            k + 1 < n ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + (k + 1) * stride + i)) : r0;
        const std::int32_t wk = static_cast<std::uint16_t>(w[k]) |
                                (k + 1 < n ? static_cast<std::int32_t>(w[k + 1]) << 16 : 0);
        const __m128i wv = _mm_set1_epi32(wk);
        const __m128i lo0 = _mm_unpacklo_epi8(r0, zero), hi0 = _mm_unpackhi_epi8(r0, zero);
        const __m128i lo1 = _mm_unpacklo_epi8(r1, zero), hi1 = _mm_unpackhi_epi8(r1, zero);
        acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi16(lo0, lo1), wv));
        acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi16(lo0, lo1), wv));
        acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi16(hi0, hi1), wv));
        acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi16(hi0, hi1), wv));
      }
      for (auto& a : acc) a = _mm_srai_epi32(a, kPrecision);
      const __m128i lo = _mm_packs_epi32(acc[0], acc[1]);
      const __m128i hi = _mm_packs_epi32(acc[2], acc[3]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; i < stride; ++i) {
      std::int32_t acc = kRound;
      for (std::uint32_t k = 0; k < n; ++k) acc += base[k * stride + i] * w[k];
      out[i] = clamp8(acc);
    }
  }
}

}  // namespace

bool convolve_resize(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                     std::uint32_t dw, std::uint32_t dh, ScaleFilter filter) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return false;
  try {
    if (sw == dw && sh == dh) {
      std::memcpy(dst, src, std::size_t{sw} * sh * 4);
      return true;
    }
    // An axis whose size stays the same is left out: its convolution is the identity.
    if (sh == dh) {
      horizontal(src, sw, dst, dw, sh, make_axis(sw, dw, filter));
      return true;
    }
    const Axis vy = make_axis(sh, dh, filter);
    if (sw == dw) {
      vertical(src, sw, dst, dh, vy);
      return true;
    }
    const Axis hx = make_axis(sw, dw, filter);
    // Pass order by cost: per output byte and tap the horizontal pass costs about twice
    // the vertical one, so when the height shrinks it is cheaper to go vertical first.
    auto taps = [](const Axis& a) {
      std::uint64_t t = 0;
      for (auto n : a.taps) t += n;
      return t;
    };
    const std::uint64_t kh = taps(hx), kv = taps(vy);  // summed over the output positions
    const std::uint64_t h_first = 2 * kh * sh + kv * dw;
    const std::uint64_t v_first = kv * sw + 2 * kh * dh;
    thread_local std::vector<std::uint8_t> mid;  // kept: at 4K this is 16 MB, too much to fault in per frame
    if (v_first < h_first) {
      const std::size_t need = std::size_t{sw} * dh * 4;
      if (mid.size() < need) mid.resize(need);
      vertical(src, sw, mid.data(), dh, vy);
      horizontal(mid.data(), sw, dst, dw, dh, hx);
      return true;
    }
    // Only the source rows the vertical pass reads are resized horizontally.
    const std::uint32_t row0 = vy.first.front();
    const std::uint32_t row1 = vy.first.back() + vy.taps.back();
    const std::size_t need = std::size_t{dw} * (row1 - row0) * 4;
    if (mid.size() < need) mid.resize(need);
    horizontal(src + std::size_t{row0} * sw * 4, sw, mid.data(), dw, row1 - row0, hx);
    Axis shifted = vy;
    for (auto& f : shifted.first) f -= row0;
    vertical(mid.data(), dw, dst, dh, shifted);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace quelbrin::capture
