#pragma once
// The plain-copy side of a capturer: one copy of the monitor rectangle per grab, with the
// display list cached per thread while grabs succeed.
#include <cstddef>

#include "capture/capturer.hpp"
#include "platform/screen.hpp"

namespace quelbrin::capture {

GrabResult grab_gdi(platform::Screen& screen, std::size_t index);
// Drops the calling thread's cached display list.
void clear_screen_list_cache();

}  // namespace quelbrin::capture
