#include "capture/cursor.hpp"

#include <algorithm>
#include <cstring>

namespace quelbrin::capture {
namespace {

inline std::uint8_t over(std::uint32_t src, std::uint32_t dst, std::uint32_t inv_alpha) {
  // src is premultiplied: out = src + dst × (1 − α), rounded.
  const std::uint32_t v = src + (dst * inv_alpha + 127) / 255;
  return static_cast<std::uint8_t>(std::min(v, 255u));
}

}  // namespace

bool blend_cursor(CapturedFrame& frame, const platform::CursorImage& cursor, std::int32_t origin_x,
                  std::int32_t origin_y, CursorUnder* under) {
  if (frame.width == 0 || frame.height == 0 || frame.data.size() < frame.expected_size()) return false;
  const std::int64_t cw = std::min(cursor.width, kMaxCursorCell);
  const std::int64_t ch = std::min(cursor.height, kMaxCursorCell);
  if (cw == 0 || ch == 0 || cursor.argb.size() < std::uint64_t{cursor.width} * cursor.height) return false;

  const std::int64_t x = std::int64_t{cursor.x} - origin_x - cursor.xhot;
  const std::int64_t y = std::int64_t{cursor.y} - origin_y - cursor.yhot;
  const std::int64_t fw = frame.width, fh = frame.height;
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), x1 = std::min(fw, x + cw);
  const std::int64_t y0 = std::max<std::int64_t>(y, 0), y1 = std::min(fh, y + ch);
  if (x1 <= x0 || y1 <= y0) return false;

  // Only when something will be written: a copy-on-write split is paid for a visible cursor.
  std::uint8_t* px = frame.data.mutable_data();
  if (under) {
    under->x = static_cast<std::uint32_t>(x0);
    under->y = static_cast<std::uint32_t>(y0);
    under->width = static_cast<std::uint32_t>(x1 - x0);
    under->height = static_cast<std::uint32_t>(y1 - y0);
    under->pixels.resize(static_cast<std::size_t>(under->width) * under->height * 4);
    for (std::int64_t row = y0; row < y1; ++row) {
      std::memcpy(under->pixels.data() + static_cast<std::size_t>(row - y0) * under->width * 4,
                  px + (row * fw + x0) * 4, static_cast<std::size_t>(under->width) * 4);
    }
  }
  bool wrote = false;
  for (std::int64_t row = y0; row < y1; ++row) {
    const std::uint32_t* src = cursor.argb.data() + (row - y) * cursor.width + (x0 - x);
    std::uint8_t* dst = px + (row * fw + x0) * 4;
    for (std::int64_t col = x0; col < x1; ++col, ++src, dst += 4) {
      const std::uint32_t p = *src;
      const std::uint32_t a = p >> 24;
      if (a == 0 && (p & 0xFFFFFFu) == 0) continue;
      const std::uint32_t inv = 255 - a;
      dst[0] = over(p & 0xFF, dst[0], inv);
      dst[1] = over((p >> 8) & 0xFF, dst[1], inv);
      dst[2] = over((p >> 16) & 0xFF, dst[2], inv);
      dst[3] = over(a, dst[3], inv);
      wrote = true;
    }
  }
  return wrote;
}

void draw_cursor(platform::Screen& screen, CapturedFrame& frame, std::int32_t origin_x, std::int32_t origin_y) {
  if (frame.cursor_drawn) return;
  if (frame.width == 0 || frame.height == 0 || frame.data.size() < frame.expected_size()) return;
  auto cursor = screen.cursor();
  if (!cursor.ok() || !cursor->has_value()) return;
  blend_cursor(frame, **cursor, origin_x, origin_y);
  // Marked even when the cursor lay outside: the frame now shows the cursor as it is.
  frame.cursor_drawn = true;
}

namespace {

bool same_cursor(const platform::CursorImage& a, const platform::CursorImage& b) {
  return a.x == b.x && a.y == b.y && a.xhot == b.xhot && a.yhot == b.yhot && a.width == b.width &&
         a.height == b.height && a.argb == b.argb;
}

void take_off(CapturedFrame& frame, const CursorUnder& under) {
  if (under.width == 0 || under.height == 0) return;
  if (std::uint64_t{under.x} + under.width > frame.width || std::uint64_t{under.y} + under.height > frame.height) return;
  std::uint8_t* px = frame.data.mutable_data();
  for (std::uint32_t row = 0; row < under.height; ++row) {
    std::memcpy(px + (static_cast<std::size_t>(under.y + row) * frame.width + under.x) * 4,
                under.pixels.data() + static_cast<std::size_t>(row) * under.width * 4,
                static_cast<std::size_t>(under.width) * 4);
  }
}

}  // namespace

void redraw_cursor(platform::Screen& screen, CapturedFrame& frame, std::int32_t origin_x, std::int32_t origin_y,
                   CursorUnder& under) {
  if (frame.width == 0 || frame.height == 0 || frame.data.size() < frame.expected_size()) {
    under = {};
    return;
  }
  if (frame.cursor_drawn && !under.valid) return;
  auto read = screen.cursor();
  if (!read.ok()) {
    // Left as it is, like draw_cursor; the record still describes the frame's cursor.
    if (!frame.cursor_drawn) under = {};
    return;
  }
  std::optional<platform::CursorImage> now = std::move(*read);
  if (frame.cursor_drawn) {
    const bool unchanged = under.origin_x == origin_x && under.origin_y == origin_y &&
                           now.has_value() == under.cursor.has_value() &&
                           (!now || same_cursor(*now, *under.cursor));
    if (unchanged) return;
    take_off(frame, under);
  }
  CursorUnder fresh;
  fresh.valid = true;
  fresh.origin_x = origin_x;
  fresh.origin_y = origin_y;
  if (now) {
    if (!blend_cursor(frame, *now, origin_x, origin_y, &fresh)) fresh.width = fresh.height = 0;
  }
  fresh.cursor = std::move(now);
  frame.cursor_drawn = true;
  under = std::move(fresh);
}

void draw_cursor(CapturedFrame& frame, std::int32_t origin_x, std::int32_t origin_y) {
  draw_cursor(platform::thread_screen(), frame, origin_x, origin_y);
}

}  // namespace quelbrin::capture
