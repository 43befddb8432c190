#include "capture/resize.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "capture/resize_axis.hpp"

namespace quelbrin::capture {
namespace {

// Output rows per strip: at 4K source width the vertical-first strip buffer is about a
// quarter of a megabyte, so it is still in the core's cache when the second pass reads it.
constexpr std::uint32_t kStripRows = 16;

bool rows_opaque(const std::uint8_t* p, std::size_t n) {
  std::uint64_t acc = ~std::uint64_t{0};
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t w[8];
    std::memcpy(w, p + i, 64);
    acc &= w[0] & w[1] & w[2] & w[3] & w[4] & w[5] & w[6] & w[7];
  }
  if ((acc & 0xFF000000FF000000ull) != 0xFF000000FF000000ull) return false;
  for (i += 3; i < n; i += 4)
    if (p[i] != 255) return false;
  return true;
}

// The source rows output rows [y0, y1) read along `axis`.
struct RowSpan {
  std::uint32_t from, to;
};
RowSpan read_span(const ResizeAxis& axis, std::uint32_t y0, std::uint32_t y1) {
  RowSpan s{axis.first[y0], 0};
  for (std::uint32_t y = y0; y < y1; ++y) {
    s.from = std::min(s.from, axis.first[y]);
    s.to = std::max(s.to, axis.first[y] + axis.taps[y]);
  }
  return s;
}

// Work buffer of one thread, kept between frames: faulting in fresh pages every frame
// would cost more than the strip itself.
std::uint8_t* strip_buffer(std::size_t bytes) {
  thread_local std::vector<std::uint8_t> buf;
  if (buf.size() < bytes) buf.resize(bytes);
  return buf.data();
}

}  // namespace

ResizeResult convolve_resize(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                             std::uint32_t dw, std::uint32_t dh, ScaleFilter filter, const ResizeOptions& options) {
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0) return ResizeResult::Failed;
  const std::size_t src_row = std::size_t{sw} * 4, dst_row = std::size_t{dw} * 4;
  try {
    if (sw == dw && sh == dh) {
      if (options.opaque_only && !rows_opaque(src, src_row * sh)) return ResizeResult::Transparent;
      std::memcpy(dst, src, src_row * sh);
      return ResizeResult::Done;
    }
    // An axis whose size stays the same is left out: its convolution is the identity.
    ResizeAxis hx, vy;
    if (sw != dw) hx = make_resize_axis(sw, dw, filter);
    if (sh != dh) vy = make_resize_axis(sh, dh, filter);
    const bool do_h = sw != dw, do_v = sh != dh;
    const bool v_first = do_h && do_v && vertical_pass_first(hx, vy, sw, sh, dw, dh);
    HorizontalTaps ht;
    VerticalTaps vt;
    if (do_h) ht = prepare_horizontal(hx, sw, options.kernels);
    if (do_v) vt = prepare_vertical(vy, options.kernels);

    std::atomic<bool> transparent{false};
    auto opaque = [&](std::uint32_t from, std::uint32_t to) {
      if (!options.opaque_only) return true;
      if (rows_opaque(src + from * src_row, (to - from) * src_row)) return true;
      transparent.store(true, std::memory_order_relaxed);
      return false;
    };
    auto strip = [&](std::size_t i) {
      if (transparent.load(std::memory_order_relaxed)) return;
      const auto y0 = static_cast<std::uint32_t>(i * kStripRows);
      const std::uint32_t y1 = std::min(dh, y0 + kStripRows);
      std::uint8_t* out = dst + y0 * dst_row;
      if (!do_v) {
        if (opaque(y0, y1)) horizontal_rows(ht, src + y0 * src_row, out, y1 - y0);
        return;
      }
      const RowSpan span = read_span(vy, y0, y1);
      if (!opaque(span.from, span.to)) return;
      if (!do_h) {
        vertical_rows(vt, src, 0, src_row, out, y0, y1);
      } else if (v_first) {
        std::uint8_t* mid = strip_buffer((y1 - y0) * src_row);
        vertical_rows(vt, src, 0, src_row, mid, y0, y1);
        horizontal_rows(ht, mid, out, y1 - y0);
      } else {
        // Neighbouring strips share a few source rows; each resizes them itself, which
        // gives the same bytes and keeps the strips independent.
        std::uint8_t* mid = strip_buffer((span.to - span.from) * dst_row);
        horizontal_rows(ht, src + span.from * src_row, mid, span.to - span.from);
        vertical_rows(vt, mid, span.from, dst_row, out, y0, y1);
      }
    };
    const std::size_t strips = (dh + kStripRows - 1) / kStripRows;
    if (options.pool) {
      options.pool->run(strips, strip);
    } else {
      for (std::size_t i = 0; i < strips; ++i) strip(i);
    }
    return transparent.load() ? ResizeResult::Transparent : ResizeResult::Done;
  } catch (const std::bad_alloc&) {
    return ResizeResult::Failed;
  }
}

}  // namespace quelbrin::capture
