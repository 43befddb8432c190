#include "capture/capturer.hpp"

#include "capture/duplication.hpp"
#include "capture/gdi.hpp"

namespace quelbrin::capture {

Capturer::Capturer(platform::Screen& screen, std::size_t index, std::unique_ptr<DuplicationManager> manager)
    : screen_(&screen), screen_index_(index), manager_(std::move(manager)) {}
Capturer::Capturer(Capturer&&) noexcept = default;
Capturer& Capturer::operator=(Capturer&&) noexcept = default;
Capturer::~Capturer() = default;

Capturer open_capturer(platform::Screen& screen, std::size_t screen_index) {
  return Capturer(screen, screen_index, open_duplication(screen, screen_index));
}

Capturer open_capturer(std::size_t screen_index) { return open_capturer(platform::thread_screen(), screen_index); }

GrabResult grab_frame(Capturer& c) {
  if (c.manager_) return grab_duplication(*c.screen_, c.manager_, c.screen_index_);
  return grab_gdi(*c.screen_, c.screen_index_);
}

Result<std::vector<platform::Monitor>> display_enumerate(platform::Screen& screen) { return screen.monitors(); }
Result<std::vector<platform::Monitor>> display_enumerate() { return display_enumerate(platform::thread_screen()); }

}  // namespace quelbrin::capture
