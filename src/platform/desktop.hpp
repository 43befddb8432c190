#pragma once
// Which desktop receives input right now. X11 has no secure desktop: the state is "active",
// or "locked" while the screen saver runs (the screen-saver extension tells).
#include <cstdint>
#include <string_view>

namespace quelbrin::platform {

enum class DesktopState : std::uint8_t { Active = 0, Locked = 1, Secure = 2, Unknown = 3 };

std::string_view desktop_state_name(DesktopState s);  // "active", "locked", "secure", "unknown"

class DesktopProbe {
 public:
  virtual ~DesktopProbe() = default;
  // Makes the calling thread use the desktop that receives input; true when it does.
  virtual bool attach_input_desktop() = 0;
  virtual DesktopState current_desktop_state() = 0;
};

// The calling thread's display.
DesktopProbe& thread_desktop_probe();

// True once the display of this process went away under one of its X connections (the X
// server ended): a probe or an injection that meets a dead server is what notices it.
bool display_lost();

// Process privileges the worker asks for; nothing to enable on this platform.
void enable_privilege(std::string_view name);

}  // namespace quelbrin::platform
