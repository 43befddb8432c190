#pragma once
// Paints the mouse cursor into a captured frame, before it is scaled: neither duplication
// nor a plain screen copy contains it.
#include <cstdint>
#include <optional>
#include <vector>

#include "capture/frame.hpp"
#include "platform/screen.hpp"

namespace quelbrin::capture {

// The largest cursor cell drawn; a bigger cursor image is cut to its top-left part.
inline constexpr std::uint32_t kMaxCursorCell = 256;

// Draws the current cursor of the calling thread's screen into `frame`, whose top-left
// corner lies at (origin_x, origin_y) on the virtual desktop. Every failure (cursor not
// readable, hidden, outside the frame, frame shorter than width × height × 4) leaves the
// frame as it was. A frame whose `cursor_drawn` is set is left alone; a drawn frame gets
// it set.
void draw_cursor(CapturedFrame& frame, std::int32_t origin_x, std::int32_t origin_y);
void draw_cursor(platform::Screen& screen, CapturedFrame& frame, std::int32_t origin_x, std::int32_t origin_y);

// What the cursor drawn into a frame covered, so that a copy of the frame can show the
// cursor elsewhere without the frame being captured again.
struct CursorUnder {
  bool valid = false;                           // describes the cursor of the frame it came with
  std::optional<platform::CursorImage> cursor;  // as drawn; none: hidden, so nothing drawn
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;  // the covered rectangle of the frame
  std::vector<std::uint8_t> pixels;                   // its pixels before the cursor, rows top-down
};

// Draws the current cursor like draw_cursor and records in `under` what it covered. With
// `under` recorded for this frame's own cursor, the cursor is first taken off again, and
// a cursor that neither moved nor changed leaves the frame (and the bytes it may share)
// as it is. A frame whose cursor was drawn without a record is left alone.
void redraw_cursor(platform::Screen& screen, CapturedFrame& frame, std::int32_t origin_x, std::int32_t origin_y,
                   CursorUnder& under);

// The blend itself: premultiplied source-over of `cursor` at its position minus the
// hotspot, clipped to the frame. Returns false (frame untouched) when nothing was drawn.
// With `under`, the covered rectangle is recorded there first.
bool blend_cursor(CapturedFrame& frame, const platform::CursorImage& cursor, std::int32_t origin_x,
                  std::int32_t origin_y, CursorUnder* under = nullptr);

}  // namespace quelbrin::capture
