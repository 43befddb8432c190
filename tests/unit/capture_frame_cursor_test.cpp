#include <cstring>

#include <gtest/gtest.h>

#include "capture/cursor.hpp"
#include "capture/frame.hpp"
#include "platform/fake/screen.hpp"

namespace quelbrin::capture {
namespace {

TEST(FrameBuffer, CopiesShareUntilOneWrites) {
  FrameBuffer a = FrameBuffer::zeroed(1 << 20);
  FrameBuffer b = a;
  EXPECT_TRUE(a.same_storage(b));
  b.mutable_data()[0] = 7;
  EXPECT_FALSE(a.same_storage(b));
  EXPECT_EQ(a.data()[0], 0);
  EXPECT_EQ(b.data()[0], 7);
  // A sole holder writes in place.
  const std::uint8_t* before = b.data();
  b.mutable_data()[1] = 9;
  EXPECT_EQ(b.data(), before);
  // Pooled buffers handed out again are zeroed when asked to be.
  b.mutable_data()[100] = 1;
  b.reset();
  a.reset();
  FrameBuffer c = FrameBuffer::zeroed(1 << 20);
  for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(c.data()[i], 0);
  EXPECT_TRUE(FrameBuffer::zeroed(0).empty());
}

CapturedFrame grey(std::uint32_t w, std::uint32_t h) {
  CapturedFrame f{FrameBuffer::uninitialized(std::size_t{w} * h * 4), w, h, false};
  std::memset(f.data.mutable_data(), 0x80, f.data.size());
  return f;
}

// A 4 × 4 cursor: opaque white except a half-transparent black pixel at (1, 1).
platform::CursorImage cursor_at(std::int32_t x, std::int32_t y) {
  platform::CursorImage c;
  c.x = x;
  c.y = y;
  c.width = c.height = 4;
  c.xhot = 1;
  c.yhot = 1;
  c.argb.assign(16, 0xFFFFFFFFu);
  c.argb[5] = 0x80000000u;
  return c;
}

std::uint32_t px(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  std::uint32_t v;
  std::memcpy(&v, f.data.data() + (std::size_t{y} * f.width + x) * 4, 4);
  return v;
}

TEST(Cursor, PlacementAndClipping) {
  struct Case {
    const char* what;
    std::int32_t cx, cy, ox, oy;
    bool drawn;
    std::uint32_t hx, hy;  // where the hotspot pixel (half black) lands when drawn
  };
  for (const Case& c : {Case{"inside", 5, 5, 0, 0, true, 5, 5},
                        Case{"negative origin", -6, 3, -10, 0, true, 4, 3},
                        Case{"half over the right edge", 9, 2, 0, 0, true, 9, 2},
                        Case{"other monitor", 50, 5, 0, 0, false, 0, 0},
                        Case{"left of the frame", -4, 5, 0, 0, false, 0, 0}}) {
    CapturedFrame f = grey(10, 8);
    const bool drawn = blend_cursor(f, cursor_at(c.cx, c.cy), c.ox, c.oy);
    EXPECT_EQ(drawn, c.drawn) << c.what;
    if (!c.drawn) {
      for (std::uint32_t i = 0; i < 80; ++i) ASSERT_EQ(px(f, i % 10, i / 10), 0x80808080u) << c.what;
      continue;
    }
    // 0x80 under 50% black: 0x40 per colour channel; the white around it is opaque.
    EXPECT_EQ(px(f, c.hx, c.hy) & 0xFFFFFF, 0x404040u) << c.what;
    EXPECT_EQ(px(f, c.hx - 1, c.hy - 1), 0xFFFFFFFFu) << c.what;
  }
}

TEST(Cursor, RightEdgeWritesOnlyInsideTheFrame) {
  // Columns of a cell that hang over the right edge must not wrap into the next row.
  CapturedFrame f = grey(10, 8);
  ASSERT_TRUE(blend_cursor(f, cursor_at(9, 2), 0, 0));
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) ASSERT_EQ(px(f, x, y), 0x80808080u) << x << "," << y;
}

TEST(Cursor, DrawnOnceHiddenOrShortLeavesFrameAlone) {
  platform::fake::Screen screen;
  screen.cursor_image = cursor_at(5, 5);

  CapturedFrame f = grey(10, 8);
  CapturedFrame keep = f;  // shares the bytes, as the capture loop's last raw frame does
  draw_cursor(screen, f, 0, 0);
  EXPECT_TRUE(f.cursor_drawn);
  const std::uint32_t once = px(f, 5, 5);
  draw_cursor(screen, f, 0, 0);
  EXPECT_EQ(px(f, 5, 5), once);  // a second blend would darken it to 0x20
  EXPECT_EQ(px(keep, 5, 5), 0x80808080u);
  EXPECT_FALSE(keep.cursor_drawn);

  screen.cursor_image.reset();  // hidden
  CapturedFrame g = grey(10, 8);
  draw_cursor(screen, g, 0, 0);
  EXPECT_EQ(px(g, 5, 5), 0x80808080u);

  screen.cursor_image = cursor_at(1, 1);
  CapturedFrame s{FrameBuffer::zeroed(10 * 8 * 4 - 4), 10, 8, false};
  draw_cursor(screen, s, 0, 0);
  for (std::size_t i = 0; i < s.data.size(); ++i) ASSERT_EQ(s.data.data()[i], 0);

  screen.cursor_fails = true;
  CapturedFrame e = grey(10, 8);
  draw_cursor(screen, e, 0, 0);
  EXPECT_EQ(px(e, 1, 1), 0x80808080u);
}

}  // namespace
}  // namespace quelbrin::capture
