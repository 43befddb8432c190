#include "encode/yuv709.hpp"

#include <fmt/format.h>

// The row loops are the media path's per-frame cost; GCC vectorises them only above -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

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

void luma_row(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::uint32_t n, const Weights w) {
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint8_t* p = src + 4 * x;
    dst[x] = static_cast<std::uint8_t>((w.yr * p[2] + w.yg * p[1] + w.yb * p[0] + w.y_off) >> w.shift);
  }
}

// Blocks of two pixels from each of two rows; `step` 1 writes planar U and V, 2 writes
// the interleaved NV12 plane through u = uv and v = uv + 1.
template <int Step>
void chroma_row(const std::uint8_t* __restrict s0, const std::uint8_t* __restrict s1, std::uint8_t* __restrict u,
                std::uint8_t* __restrict v, std::uint32_t blocks, const Weights w) {
  for (std::size_t bx = 0; bx < blocks; ++bx) {
    const std::uint8_t* a = s0 + 8 * bx;
    const std::uint8_t* c = s1 + 8 * bx;
    const int bm = (a[0] + a[4] + c[0] + c[4] + 2) >> 2;
    const int gm = (a[1] + a[5] + c[1] + c[5] + 2) >> 2;
    const int rm = (a[2] + a[6] + c[2] + c[6] + 2) >> 2;
    u[bx * Step] = static_cast<std::uint8_t>((w.ur * rm + w.ug * gm + w.ub * bm + w.c_off) >> w.shift);
    v[bx * Step] = static_cast<std::uint8_t>((w.vr * rm + w.vg * gm + w.vb * bm + w.c_off) >> w.shift);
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
    luma_row(s0, y0, width, w);
    if (has_row1) luma_row(s1, y0 + y_stride, width, w);
    std::uint8_t* u = u_base + static_cast<std::size_t>(by) * c_stride;
    std::uint8_t* v = v_base + static_cast<std::size_t>(by) * c_stride;
    chroma_row<Step>(s0, s1, u, v, full_cols, w);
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
