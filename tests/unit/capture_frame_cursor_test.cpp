#include <cstring>
#include <vector>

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

// The capture loop keeps its last frame with the cursor drawn and repeats it while the
// screen stands still: the repeat must look exactly like the raw frame with the cursor
// drawn where it is now, and cost no frame copy while the cursor stays put.
TEST(Cursor, RepeatOfADrawnFrameMovesItsCursorAndSharesTheBytesWhileItStays) {
  platform::fake::Screen screen;
  CapturedFrame raw = grey(10, 8);
  std::memset(raw.data.mutable_data() + 4 * 10 * 3, 0x30, 4 * 10);  // a darker row 3
  const CapturedFrame pristine{FrameBuffer::from_bytes({raw.data.data(), raw.data.data() + raw.data.size()}), 10, 8,
                               false};
  auto expected_with_cursor_at = [&](std::int32_t x, std::int32_t y) {
    CapturedFrame e{FrameBuffer::from_bytes({pristine.data.data(), pristine.data.data() + pristine.data.size()}), 10,
                    8, false};
    blend_cursor(e, cursor_at(x, y), 0, 0);
    return std::vector<std::uint8_t>(e.data.data(), e.data.data() + e.data.size());
  };
  auto bytes = [](const CapturedFrame& f) { return std::vector<std::uint8_t>(f.data.data(), f.data.data() + f.data.size()); };

  CursorUnder under;
  screen.cursor_image = cursor_at(3, 3);
  redraw_cursor(screen, raw, 0, 0, under);
  EXPECT_TRUE(raw.cursor_drawn);
  EXPECT_EQ(bytes(raw), expected_with_cursor_at(3, 3));
  const CapturedFrame kept = raw;  // the loop's last frame; `raw` travels on to the encoder

  CapturedFrame still = kept;
  redraw_cursor(screen, still, 0, 0, under);
  EXPECT_TRUE(still.data.same_storage(kept.data)) << "an unmoved cursor costs no copy";

  screen.cursor_image = cursor_at(8, 6);  // half over the right edge
  CapturedFrame moved = kept;
  redraw_cursor(screen, moved, 0, 0, under);
  EXPECT_FALSE(moved.data.same_storage(kept.data));
  EXPECT_EQ(bytes(moved), expected_with_cursor_at(8, 6));
  EXPECT_EQ(bytes(raw), expected_with_cursor_at(3, 3)) << "the frame on its way is not touched";

  screen.cursor_image.reset();  // hidden: the repeat shows the raw frame
  CapturedFrame hidden = moved;
  redraw_cursor(screen, hidden, 0, 0, under);
  EXPECT_EQ(bytes(hidden), bytes(pristine));
  screen.cursor_image = cursor_at(1, 1);
  CapturedFrame back = hidden;
  redraw_cursor(screen, back, 0, 0, under);
  EXPECT_EQ(bytes(back), expected_with_cursor_at(1, 1));

  // A frame whose cursor someone else drew (a plain screen copy) is left as it is.
  CapturedFrame gdi = grey(10, 8);
  gdi.cursor_drawn = true;
  CursorUnder none;
  redraw_cursor(screen, gdi, 0, 0, none);
  EXPECT_EQ(px(gdi, 1, 1), 0x80808080u);
}

}  // namespace
}  // namespace quelbrin::capture
