#include "capture/resize_rows.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#define QUELBRIN_X86 1
#endif

namespace quelbrin::capture {
namespace {

inline std::uint8_t clamp8(std::int32_t v) {
  v >>= kResizePrecision;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline std::int32_t weight_pair(const std::int16_t* w, std::uint32_t k, std::uint32_t n) {
  return static_cast<std::uint16_t>(w[k]) | (k + 1 < n ? static_cast<std::int32_t>(w[k + 1]) << 16 : 0);
}

void portable_pixel(const std::uint8_t* p, const std::int16_t* w, std::uint32_t n, std::uint8_t* out) {
  std::int32_t acc[4] = {kResizeRound, kResizeRound, kResizeRound, kResizeRound};
  for (std::uint32_t k = 0; k < n; ++k)
    for (int c = 0; c < 4; ++c) acc[c] += p[k * 4 + c] * w[k];
  for (int c = 0; c < 4; ++c) out[c] = clamp8(acc[c]);
}

void portable_vertical(const std::uint8_t* base, std::size_t stride, const std::int16_t* w, std::uint32_t n,
                       std::uint8_t* out, std::size_t from) {
  for (std::size_t i = from; i < stride; ++i) {
    std::int32_t acc = kResizeRound;
    for (std::uint32_t k = 0; k < n; ++k) acc += base[k * stride + i] * w[k];
    out[i] = clamp8(acc);
  }
}

#if defined(QUELBRIN_X86)
bool cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// One output pixel of the horizontal pass, two taps per step.
void sse2_pixel(const std::uint8_t* p, const std::int16_t* w, std::uint32_t n, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = _mm_set1_epi32(kResizeRound);
  std::uint32_t k = 0;
  for (; k + 1 < n; k += 2) {
    // Two neighbouring pixels, channel-interleaved as (c of k, c of k+1) pairs.
    const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * 4)), zero);
    const __m128i pairs = _mm_unpacklo_epi16(px, _mm_unpackhi_epi64(px, px));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi32(weight_pair(w, k, n))));
  }
  if (k < n) {
    std::int32_t one;
    std::memcpy(&one, p + k * 4, 4);
    const __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128(one), zero);
    const __m128i pairs = _mm_unpacklo_epi16(px, zero);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, _mm_set1_epi32(static_cast<std::uint16_t>(w[k]))));
  }
  acc = _mm_srai_epi32(acc, kResizePrecision);
  acc = _mm_packs_epi32(acc, acc);
  acc = _mm_packus_epi16(acc, acc);
  const std::int32_t packed = _mm_cvtsi128_si32(acc);
  std::memcpy(out, &packed, 4);
}

// Sixteen bytes of one output row per step; returns where it stopped.
std::size_t sse2_vertical(const std::uint8_t* base, std::size_t stride, const std::int32_t* pw, std::uint32_t n,
                          std::uint8_t* out, std::size_t from) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = from;
  for (; i + 16 <= stride; i += 16) {
    __m128i acc[4];
    for (auto& a : acc) a = _mm_set1_epi32(kResizeRound);
    for (std::uint32_t k = 0; k < n; k += 2) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + k * stride + i));
      // An odd last tap pairs with zeros under a 0 weight: no read past the window.
      const __m128i r1 =
          k + 1 < n ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + (k + 1) * stride + i)) : zero;
      const __m128i wv = _mm_set1_epi32(pw[k / 2]);
      // Byte j of both rows side by side, widened: (row k, row k + 1) pairs for madd.
      const __m128i lo = _mm_unpacklo_epi8(r0, r1), hi = _mm_unpackhi_epi8(r0, r1);
      acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wv));
      acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wv));
      acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wv));
      acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wv));
    }
    for (auto& a : acc) a = _mm_srai_epi32(a, kResizePrecision);
    const __m128i lo = _mm_packs_epi32(acc[0], acc[1]);
    const __m128i hi = _mm_packs_epi32(acc[2], acc[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
  return i;
}

// Eight output pixels per step, two per 256-bit register (one in each half), so the
// channel sums come out of the multiply-adds whole and need no horizontal reduction.
__attribute__((target("avx2"))) void avx2_horizontal_row(const HorizontalTaps& h, const std::uint8_t* row,
                                                          std::uint8_t* out) {
  const ResizeAxis& ax = *h.axis;
  // Within each half: (c of pixel 0, c of pixel 1), then of pixels 2 and 3, as 16-bit pairs.
  const __m256i pick01 = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,  //
                                          0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
  const __m256i pick23 = _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1,  //
                                          8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
  const __m256i round = _mm256_set1_epi32(kResizeRound);
  // After the packs the pixels stand as 0 2 4 6 | 1 3 5 7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const std::uint32_t groups = h.groups;
  const std::uint32_t* first = ax.first.data();
  for (std::uint32_t x = 0; x < h.wide_end; x += 8) {
    __m256i acc[4];
    for (std::uint32_t q = 0; q < 4; ++q) {
      const std::uint8_t* a = row + std::size_t{first[x + 2 * q]} * 4;
      const std::uint8_t* b = row + std::size_t{first[x + 2 * q + 1]} * 4;
      const std::int32_t* w = h.pair_words.data() + (std::size_t{x / 2 + q} * groups) * 16;
      __m256i s = round;
      for (std::uint32_t g = 0; g < groups; ++g) {
        const __m256i px = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + std::size_t{g} * 16))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + std::size_t{g} * 16)), 1);
        const __m256i w01 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + std::size_t{g} * 16));
        const __m256i w23 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + std::size_t{g} * 16 + 8));
        s = _mm256_add_epi32(s, _mm256_madd_epi16(_mm256_shuffle_epi8(px, pick01), w01));
        s = _mm256_add_epi32(s, _mm256_madd_epi16(_mm256_shuffle_epi8(px, pick23), w23));
      }
      acc[q] = _mm256_srai_epi32(s, kResizePrecision);
    }
    const __m256i lo = _mm256_packs_epi32(acc[0], acc[1]);
    const __m256i hi = _mm256_packs_epi32(acc[2], acc[3]);
    const __m256i px = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + std::size_t{x} * 4), px);
  }
  const auto dw = static_cast<std::uint32_t>(ax.first.size());
  for (std::uint32_t x = h.wide_end; x < dw; ++x)
    sse2_pixel(row + std::size_t{first[x]} * 4, &ax.weights[std::size_t{x} * ax.stride], ax.taps[x],
               out + std::size_t{x} * 4);
}

// The SSE2 row kernel, 32 bytes at a time.
__attribute__((target("avx2"))) std::size_t avx2_vertical(const std::uint8_t* base, std::size_t stride,
                                                           const std::int32_t* pw, std::uint32_t n,
                                                           std::uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= stride; i += 32) {
    __m256i acc[4];
    for (auto& a : acc) a = _mm256_set1_epi32(kResizeRound);
    for (std::uint32_t k = 0; k < n; k += 2) {
      const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + k * stride + i));
      const __m256i r1 =
          k + 1 < n ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + (k + 1) * stride + i)) : zero;
      const __m256i wv = _mm256_set1_epi32(pw[k / 2]);
      // Lane-wise unpacks keep each 128-bit half to itself; the packs below undo it alike.
      const __m256i lo = _mm256_unpacklo_epi8(r0, r1), hi = _mm256_unpackhi_epi8(r0, r1);
      acc[0] = _mm256_add_epi32(acc[0], _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), wv));
      acc[1] = _mm256_add_epi32(acc[1], _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), wv));
      acc[2] = _mm256_add_epi32(acc[2], _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), wv));
      acc[3] = _mm256_add_epi32(acc[3], _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), wv));
    }
    for (auto& a : acc) a = _mm256_srai_epi32(a, kResizePrecision);
    const __m256i lo = _mm256_packs_epi32(acc[0], acc[1]);
    const __m256i hi = _mm256_packs_epi32(acc[2], acc[3]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(lo, hi));
  }
  return i;
}
#endif

}  // namespace

bool resize_kernels_available(ResizeKernels kernels) {
  switch (kernels) {
    case ResizeKernels::Portable:
      return true;
#if defined(QUELBRIN_X86)
    case ResizeKernels::Sse2:
      return true;
    case ResizeKernels::Avx2:
      return cpu_has_avx2();
#else
    default:
      return false;
#endif
  }
  return false;
}

ResizeKernels best_resize_kernels() {
  if (resize_kernels_available(ResizeKernels::Avx2)) return ResizeKernels::Avx2;
  if (resize_kernels_available(ResizeKernels::Sse2)) return ResizeKernels::Sse2;
  return ResizeKernels::Portable;
}

HorizontalTaps prepare_horizontal(const ResizeAxis& axis, std::uint32_t src_width, ResizeKernels kernels) {
  HorizontalTaps h;
  h.axis = &axis;
  h.kernels = resize_kernels_available(kernels) ? kernels : ResizeKernels::Portable;
  h.src_width = src_width;
  if (h.kernels != ResizeKernels::Avx2) return h;
  const auto out = static_cast<std::uint32_t>(axis.first.size());
  h.groups = std::max<std::uint32_t>(1, (axis.max_taps + 3) / 4);
  // A pixel goes wide only when all its groups lie inside the row; blocks of eight.
  std::uint32_t safe = 0;
  while (safe < out && std::uint64_t{axis.first[safe]} + 4ull * h.groups <= src_width) ++safe;
  h.wide_end = safe / 8 * 8;
  h.pair_words.assign(std::size_t{h.wide_end / 2} * h.groups * 16, 0);
  for (std::uint32_t x = 0; x < h.wide_end; ++x) {
    const std::int16_t* w = &axis.weights[std::size_t{x} * axis.stride];
    const std::uint32_t n = axis.taps[x];
    auto tap = [&](std::uint32_t k) -> std::int32_t { return k < n ? static_cast<std::uint16_t>(w[k]) : 0; };
    for (std::uint32_t g = 0; g < h.groups; ++g) {
      std::int32_t* dst = &h.pair_words[(std::size_t{x / 2} * h.groups + g) * 16 + (x % 2) * 4];
      const std::int32_t lo = tap(4 * g) | (tap(4 * g + 1) << 16);
      const std::int32_t hi = tap(4 * g + 2) | (tap(4 * g + 3) << 16);
      for (int i = 0; i < 4; ++i) {
        dst[i] = lo;
        dst[8 + i] = hi;
      }
    }
  }
  return h;
}

VerticalTaps prepare_vertical(const ResizeAxis& axis, ResizeKernels kernels) {
  VerticalTaps v;
  v.axis = &axis;
  v.kernels = resize_kernels_available(kernels) ? kernels : ResizeKernels::Portable;
  if (v.kernels == ResizeKernels::Portable) return v;
  v.pairs = (axis.max_taps + 1) / 2;
  const std::size_t out = axis.first.size();
  v.pair_words.assign(out * v.pairs, 0);
  for (std::size_t y = 0; y < out; ++y) {
    const std::int16_t* w = &axis.weights[y * axis.stride];
    const std::uint32_t n = axis.taps[y];
    for (std::uint32_t k = 0; k < n; k += 2) v.pair_words[y * v.pairs + k / 2] = weight_pair(w, k, n);
  }
  return v;
}

void horizontal_rows(const HorizontalTaps& h, const std::uint8_t* src, std::uint8_t* dst, std::uint32_t rows) {
  const ResizeAxis& ax = *h.axis;
  const auto dw = static_cast<std::uint32_t>(ax.first.size());
  const std::size_t src_stride = std::size_t{h.src_width} * 4;
  const std::size_t dst_stride = std::size_t{dw} * 4;
  for (std::uint32_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = src + y * src_stride;
    std::uint8_t* out = dst + y * dst_stride;
    switch (h.kernels) {
#if defined(QUELBRIN_X86)
      case ResizeKernels::Avx2:
        avx2_horizontal_row(h, row, out);
        break;
      case ResizeKernels::Sse2:
        for (std::uint32_t x = 0; x < dw; ++x)
          sse2_pixel(row + std::size_t{ax.first[x]} * 4, &ax.weights[std::size_t{x} * ax.stride], ax.taps[x],
                     out + std::size_t{x} * 4);
        break;
#endif
      default:
        for (std::uint32_t x = 0; x < dw; ++x)
          portable_pixel(row + std::size_t{ax.first[x]} * 4, &ax.weights[std::size_t{x} * ax.stride], ax.taps[x],
                         out + std::size_t{x} * 4);
        break;
    }
  }
}

void vertical_rows(const VerticalTaps& v, const std::uint8_t* src, std::uint32_t src_row0, std::size_t row_bytes,
                   std::uint8_t* dst, std::uint32_t y0, std::uint32_t y1) {
  const ResizeAxis& ax = *v.axis;
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* base = src + std::size_t{ax.first[y] - src_row0} * row_bytes;
    const std::uint32_t n = ax.taps[y];
    std::uint8_t* out = dst + std::size_t{y - y0} * row_bytes;
    std::size_t i = 0;
#if defined(QUELBRIN_X86)
    if (v.kernels != ResizeKernels::Portable) {
      const std::int32_t* pw = &v.pair_words[std::size_t{y} * v.pairs];
      if (v.kernels == ResizeKernels::Avx2) i = avx2_vertical(base, row_bytes, pw, n, out);
      i = sse2_vertical(base, row_bytes, pw, n, out, i);
    }
#endif
    portable_vertical(base, row_bytes, &ax.weights[std::size_t{y} * ax.stride], n, out, i);
  }
}

}  // namespace quelbrin::capture
