#include "encode/yuv709.hpp"

#include <fmt/format.h>

#include "encode/bgra_avx2.hpp"
#include "util/vector_loop.hpp"

namespace quelbrin::encode {

namespace {

// Plane sizes are checked in 64 bits: a frame at the common checks' limit still fits.
bool plane_fits(std::size_t have, std::uint64_t stride, std::uint64_t row_bytes, std::uint64_t rows) {
  if (rows == 0) return true;
  return stride >= row_bytes && have >= (rows - 1) * stride + row_bytes;
}

struct Weights {
  int yr, yg, yb, y_off;
  int ur, ug, ub, vr, vg, vb, c_off;
  int shift;
};

Weights weights(const Bt709Fixed& k) {
  const int s = 1 << k.shift;
  const int round = s / 2 - 1;
  return {k.y[0], k.y[1], k.y[2], 16 * s + round, k.cb[0], k.cb[1], k.cb[2],
          k.cr[0], k.cr[1], k.cr[2], 128 * s + round, k.shift};
}

// `Acc` is the sums' type: int always holds them; std::uint16_t does when every result lies
// in 0..65535 (`fits_16_bits`), as arithmetic modulo 2^16 then gives the same value, and the
// vectors are twice as wide.
template <typename Acc>
__attribute__((always_inline)) inline void luma_pixels(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst,
                                                       std::uint32_t n, const Weights& w) {
  const Acc yr = static_cast<Acc>(w.yr), yg = static_cast<Acc>(w.yg), yb = static_cast<Acc>(w.yb);
  const Acc off = static_cast<Acc>(w.y_off);
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint8_t* p = src + 4 * x;
    const Acc sum = static_cast<Acc>(yr * p[2] + yg * p[1] + yb * p[0] + off);
    dst[x] = static_cast<std::uint8_t>(sum >> w.shift);
  }
}

QUELBRIN_VECTOR_LOOP void luma_row_16(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, const Weights w) {
  luma_pixels<std::uint16_t>(src, dst, n, w);
}

QUELBRIN_VECTOR_LOOP void luma_row_32(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n, const Weights w) {
  luma_pixels<int>(src, dst, n, w);
}

// Blocks of two pixels from each of two rows; `step` 1 writes planar U and V, 2 writes
// the interleaved NV12 plane through u = uv and v = uv + 1.
template <typename Acc, int Step>
__attribute__((always_inline)) inline void chroma_blocks(const std::uint8_t* __restrict s0,
                                                         const std::uint8_t* __restrict s1, std::uint8_t* __restrict u,
                                                         std::uint8_t* __restrict v, std::uint32_t blocks,
                                                         const Weights& w) {
  const Acc ur = static_cast<Acc>(w.ur), ug = static_cast<Acc>(w.ug), ub = static_cast<Acc>(w.ub);
  const Acc vr = static_cast<Acc>(w.vr), vg = static_cast<Acc>(w.vg), vb = static_cast<Acc>(w.vb);
  const Acc off = static_cast<Acc>(w.c_off);
  for (std::size_t bx = 0; bx < blocks; ++bx) {
    const std::uint8_t* a = s0 + 8 * bx;
    const std::uint8_t* c = s1 + 8 * bx;
    const Acc bm = static_cast<Acc>((a[0] + a[4] + c[0] + c[4] + 2) >> 2);
    const Acc gm = static_cast<Acc>((a[1] + a[5] + c[1] + c[5] + 2) >> 2);
    const Acc rm = static_cast<Acc>((a[2] + a[6] + c[2] + c[6] + 2) >> 2);
    const Acc cb = static_cast<Acc>(ur * rm + ug * gm + ub * bm + off);
    const Acc cr = static_cast<Acc>(vr * rm + vg * gm + vb * bm + off);
    u[bx * Step] = static_cast<std::uint8_t>(cb >> w.shift);
    v[bx * Step] = static_cast<std::uint8_t>(cr >> w.shift);
  }
}

#define QUELBRIN_CHROMA_ROW(name, acc, step)                                                                       \
  QUELBRIN_VECTOR_LOOP void name(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* u, std::uint8_t* v, \
                                 std::uint32_t blocks, const Weights w) {                                          \
    chroma_blocks<acc, step>(s0, s1, u, v, blocks, w);                                                             \
  }
QUELBRIN_CHROMA_ROW(chroma_planar_16, std::uint16_t, 1)
QUELBRIN_CHROMA_ROW(chroma_planar_32, int, 1)
QUELBRIN_CHROMA_ROW(chroma_nv12_16, std::uint16_t, 2)
QUELBRIN_CHROMA_ROW(chroma_nv12_32, int, 2)
#undef QUELBRIN_CHROMA_ROW

// True when every Y, Cb and Cr sum of 8-bit inputs, offset included, lies in 0..65535.
bool fits_16_bits(const Weights& w) {
  const auto range = [](int a, int b, int c, int off) {
    int lo = off, hi = off;
    for (int k : {a, b, c}) (k < 0 ? lo : hi) += 255 * k;
    return lo >= 0 && hi <= 65535;
  };
  return range(w.yr, w.yg, w.yb, w.y_off) && range(w.ur, w.ug, w.ub, w.c_off) && range(w.vr, w.vg, w.vb, w.c_off);
}

struct Rows {
  void (*luma)(const std::uint8_t*, std::uint8_t*, std::uint32_t, Weights);
  void (*chroma)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint32_t, Weights);
};

#if defined(__x86_64__)
// Rows by hand for AVX2, for weights of at most 7 bits (the software encoders' precision):
// multiply-add of unsigned pixel bytes by signed weight bytes gives two 16-bit sums per
// pixel, then the same modulo-2^16 arithmetic as the narrow loops above, so the results are
// theirs bit for bit. Two and a half to three and a half times as fast as what the compiler
// makes of those loops, whose strided channel loads it turns into long chains of shuffles.

// Whether every weight is a signed byte and each pair the multiply-add sums stays inside
// 16 signed bits for any pixel.
bool fits_byte_pairs(const Weights& w) {
  const auto byte = [](int k) { return k >= -128 && k <= 127; };
  const auto pair = [](int a, int b) {
    int lo = 0, hi = 0;
    for (int k : {a, b}) (k < 0 ? lo : hi) += 255 * k;
    return lo >= -32768 && hi <= 32767;
  };
  for (int k : {w.yr, w.yg, w.yb, w.ur, w.ug, w.ub, w.vr, w.vg, w.vb}) {
    if (!byte(k)) return false;
  }
  return pair(w.yb, w.yg) && pair(w.ub, w.ug) && pair(w.vb, w.vg) && fits_16_bits(w);
}

__attribute__((target("avx2"))) void luma_row_avx2(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t n,
                                                   const Weights w) {
  const __m256i k = avx2::pixel_weights(w.yb, w.yg, w.yr);
  const __m256i off = _mm256_set1_epi16(static_cast<short>(w.y_off));
  const __m128i shift = _mm_cvtsi32_si128(w.shift);
  std::uint32_t x = 0;
  for (; x + 32 <= n; x += 32) {
    const std::uint8_t* p = src + 4 * std::size_t{x};
    const __m256i m0 = _mm256_maddubs_epi16(avx2::load(p), k);
    const __m256i m1 = _mm256_maddubs_epi16(avx2::load(p + 32), k);
    const __m256i m2 = _mm256_maddubs_epi16(avx2::load(p + 64), k);
    const __m256i m3 = _mm256_maddubs_epi16(avx2::load(p + 96), k);
    const __m256i y01 = _mm256_srl_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m0, m1), off), shift);
    const __m256i y23 = _mm256_srl_epi16(_mm256_add_epi16(_mm256_hadd_epi16(m2, m3), off), shift);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), avx2::pixel_order(_mm256_packus_epi16(y01, y23)));
  }
  if (x < n) luma_row_16(src + 4 * std::size_t{x}, dst + x, n - x, w);
}

// The rounded means of the blocks' channels.
__attribute__((target("avx2"))) __m256i block_means(const std::uint8_t* s0, const std::uint8_t* s1) {
  return _mm256_srli_epi16(_mm256_add_epi16(avx2::block_sums(s0, s1), _mm256_set1_epi16(2)), 2);
}

template <int Step>
__attribute__((target("avx2"))) void chroma_row_avx2(const std::uint8_t* s0, const std::uint8_t* s1,
                                                     std::uint8_t* u, std::uint8_t* v, std::uint32_t blocks,
                                                     const Weights w) {
  const __m256i kcb = avx2::pixel_weights(w.ub, w.ug, w.ur);
  const __m256i kcr = avx2::pixel_weights(w.vb, w.vg, w.vr);
  const __m256i off = _mm256_set1_epi16(static_cast<short>(w.c_off));
  const __m128i shift = _mm_cvtsi32_si128(w.shift);
  std::uint32_t bx = 0;
  for (; bx + 8 <= blocks; bx += 8) {
    const std::size_t at = 8 * std::size_t{bx};
    // The means as bytes: blocks 0 1 4 5 in the low 128 bits, 2 3 6 7 in the high.
    const __m256i means = _mm256_packus_epi16(block_means(s0 + at, s1 + at), block_means(s0 + at + 32, s1 + at + 32));
    const __m256i sums = _mm256_hadd_epi16(_mm256_maddubs_epi16(means, kcb), _mm256_maddubs_epi16(means, kcr));
    const __m128i out = avx2::chroma_bytes<Step == 2>(_mm256_srl_epi16(_mm256_add_epi16(sums, off), shift));
    if constexpr (Step == 1) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(u + bx), out);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(v + bx), _mm_unpackhi_epi64(out, out));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 2 * std::size_t{bx}), out);
    }
  }
  if (bx < blocks) {
    const std::size_t at = 8 * std::size_t{bx};
    if constexpr (Step == 1) {
      chroma_planar_16(s0 + at, s1 + at, u + bx, v + bx, blocks - bx, w);
    } else {
      chroma_nv12_16(s0 + at, s1 + at, u + 2 * std::size_t{bx}, v + 2 * std::size_t{bx}, blocks - bx, w);
    }
  }
}
#endif

template <int Step>
Rows rows_for(const Weights& w) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && fits_byte_pairs(w)) return Rows{luma_row_avx2, chroma_row_avx2<Step>};
#endif
  const bool narrow = fits_16_bits(w);
  if constexpr (Step == 1) {
    return narrow ? Rows{luma_row_16, chroma_planar_16} : Rows{luma_row_32, chroma_planar_32};
  } else {
    return narrow ? Rows{luma_row_16, chroma_nv12_16} : Rows{luma_row_32, chroma_nv12_32};
  }
}

// The block cut by an odd right edge: its missing column repeats the last one.
void chroma_edge(const std::uint8_t* a, const std::uint8_t* c, std::uint8_t* u, std::uint8_t* v, const Weights& w) {
  const int bm = (2 * a[0] + 2 * c[0] + 2) >> 2;
  const int gm = (2 * a[1] + 2 * c[1] + 2) >> 2;
  const int rm = (2 * a[2] + 2 * c[2] + 2) >> 2;
  *u = static_cast<std::uint8_t>((w.ur * rm + w.ug * gm + w.ub * bm + w.c_off) >> w.shift);
  *v = static_cast<std::uint8_t>((w.vr * rm + w.vg * gm + w.vb * bm + w.c_off) >> w.shift);
}

template <int Step>
Status convert(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
               const Bt709Fixed& k, std::span<std::uint8_t> y_plane, std::uint32_t y_stride,
               std::uint8_t* u_base, std::uint8_t* v_base, std::uint32_t c_stride) {
  const Weights w = weights(k);
  const Rows rows = rows_for<Step>(w);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const std::uint32_t c_rows = (height + 1) / 2;
  const std::uint32_t full_cols = width / 2;
  for (std::uint32_t by = 0; by < c_rows; ++by) {
    const std::uint32_t row0 = 2 * by;
    const bool has_row1 = row0 + 1 < height;
    const std::uint8_t* s0 = bgra.data() + row0 * row_bytes;
    // Without a second row the block repeats the first.
    const std::uint8_t* s1 = has_row1 ? s0 + row_bytes : s0;
    std::uint8_t* y0 = y_plane.data() + static_cast<std::size_t>(row0) * y_stride;
    rows.luma(s0, y0, width, w);
    if (has_row1) rows.luma(s1, y0 + y_stride, width, w);
    std::uint8_t* u = u_base + static_cast<std::size_t>(by) * c_stride;
    std::uint8_t* v = v_base + static_cast<std::size_t>(by) * c_stride;
    rows.chroma(s0, s1, u, v, full_cols, w);
    if (width % 2 == 1) {
      const std::size_t last = static_cast<std::size_t>(width - 1) * 4;
      chroma_edge(s0 + last, s1 + last, u + full_cols * Step, v + full_cols * Step, w);
    }
  }
  return {};
}

Status check_source(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return make_error(fmt::format("bt709: boş kare {}x{}", width, height));
  const std::uint64_t need = static_cast<std::uint64_t>(width) * height * 4;
  if (bgra.size() < need) {
    return make_error(fmt::format("bt709: kaynak {} byte, {}x{} için {} gerekir", bgra.size(), width, height, need));
  }
  return {};
}

}  // namespace

Status bgra_to_i420_bt709(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                          const Bt709Fixed& k, const I420Planes& out) {
  if (Status s = check_source(bgra, width, height); !s) return s;
  const std::uint64_t c_cols = (width + 1) / 2, c_rows = (height + 1) / 2;
  if (!plane_fits(out.y.size(), out.y_stride, width, height)) return make_error("bt709: Y düzlemi küçük");
  if (!plane_fits(out.u.size(), out.uv_stride, c_cols, c_rows) ||
      !plane_fits(out.v.size(), out.uv_stride, c_cols, c_rows)) {
    return make_error("bt709: U/V düzlemi küçük");
  }
  return convert<1>(bgra, width, height, k, out.y, out.y_stride, out.u.data(), out.v.data(), out.uv_stride);
}

Status bgra_to_nv12_bt709(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                          const Bt709Fixed& k, const Nv12Planes& out) {
  if (Status s = check_source(bgra, width, height); !s) return s;
  const std::uint64_t c_cols = (width + 1) / 2, c_rows = (height + 1) / 2;
  if (!plane_fits(out.y.size(), out.y_stride, width, height)) return make_error("bt709: Y düzlemi küçük");
  if (!plane_fits(out.uv.size(), out.uv_stride, 2 * c_cols, c_rows)) return make_error("bt709: UV düzlemi küçük");
  return convert<2>(bgra, width, height, k, out.y, out.y_stride, out.uv.data(), out.uv.data() + 1, out.uv_stride);
}

}  // namespace quelbrin::encode
