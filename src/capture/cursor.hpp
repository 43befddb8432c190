#pragma once
// Paints the mouse cursor into a captured frame, before it is scaled: neither duplication
// nor a plain screen copy contains it.
#include <cstdint>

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

// The blend itself: premultiplied source-over of `cursor` at its position minus the
// hotspot, clipped to the frame. Returns false (frame untouched) when nothing was drawn.
bool blend_cursor(CapturedFrame& frame, const platform::CursorImage& cursor, std::int32_t origin_x,
                  std::int32_t origin_y);

}  // namespace quelbrin::capture
