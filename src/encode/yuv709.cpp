#include "encode/yuv709.hpp"

#include <fmt/format.h>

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

inline std::uint8_t luma(const Weights& w, const std::uint8_t* px) {
  return static_cast<std::uint8_t>((w.yr * px[2] + w.yg * px[1] + w.yb * px[0] + w.y_off) >> w.shift);
}

// One pass over pairs of rows. `u_step`/`v` describe where Cb and Cr of block column x go:
// planar (u[x], v[x]) or interleaved (uv[2x], uv[2x + 1]).
template <int ChromaStep>
Status convert(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
               const Bt709Fixed& k, std::span<std::uint8_t> y_plane, std::uint32_t y_stride,
               std::uint8_t* u_base, std::uint8_t* v_base, std::uint32_t c_stride) {
  const Weights w = weights(k);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  const std::uint32_t c_rows = (height + 1) / 2;
  const std::uint32_t c_cols = (width + 1) / 2;
  const std::uint32_t full_cols = width / 2;
  for (std::uint32_t by = 0; by < c_rows; ++by) {
    const std::uint32_t row0 = 2 * by;
    const bool has_row1 = row0 + 1 < height;
    const std::uint8_t* s0 = bgra.data() + row0 * row_bytes;
    const std::uint8_t* s1 = has_row1 ? s0 + row_bytes : s0;
    // Without a second row the block repeats the first; its luma lands on the same row.
    std::uint8_t* y0 = y_plane.data() + static_cast<std::size_t>(row0) * y_stride;
    std::uint8_t* y1 = has_row1 ? y0 + y_stride : y0;
    std::uint8_t* u = u_base + static_cast<std::size_t>(by) * c_stride;
    std::uint8_t* v = v_base + static_cast<std::size_t>(by) * c_stride;
    auto block = [&](std::uint32_t bx, std::uint32_t x0, std::uint32_t x1) {
      const std::uint8_t* a = s0 + x0 * 4;
      const std::uint8_t* b = s0 + x1 * 4;
      const std::uint8_t* c = s1 + x0 * 4;
      const std::uint8_t* d = s1 + x1 * 4;
      y0[x0] = luma(w, a);
      y0[x1] = luma(w, b);
      y1[x0] = luma(w, c);
      y1[x1] = luma(w, d);
      const int bm = (a[0] + b[0] + c[0] + d[0] + 2) >> 2;
      const int gm = (a[1] + b[1] + c[1] + d[1] + 2) >> 2;
      const int rm = (a[2] + b[2] + c[2] + d[2] + 2) >> 2;
      u[bx * ChromaStep] = static_cast<std::uint8_t>((w.ur * rm + w.ug * gm + w.ub * bm + w.c_off) >> w.shift);
      v[bx * ChromaStep] = static_cast<std::uint8_t>((w.vr * rm + w.vg * gm + w.vb * bm + w.c_off) >> w.shift);
    };
    for (std::uint32_t bx = 0; bx < full_cols; ++bx) block(bx, 2 * bx, 2 * bx + 1);
    if (full_cols < c_cols) block(full_cols, 2 * full_cols, 2 * full_cols);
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
