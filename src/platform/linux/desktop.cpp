#include "platform/desktop.hpp"

#include <X11/extensions/scrnsaver.h>

#include "platform/linux/x11_connection.hpp"

namespace quelbrin::platform {

std::string_view desktop_state_name(DesktopState s) {
  switch (s) {
    case DesktopState::Active: return "active";
    case DesktopState::Locked: return "locked";
    case DesktopState::Secure: return "secure";
    case DesktopState::Unknown: return "unknown";
  }
  return "unknown";
}

namespace {

// On the project's X connection: a lost server marks the connection dead and is a value
// here, where Xlib's own handler would end the whole process.
class X11DesktopProbe final : public DesktopProbe {
 public:
  // One X session, one desktop: the thread always works on the desktop that gets input.
  bool attach_input_desktop() override { return true; }

  DesktopState current_desktop_state() override {
    x11::Use use;
    if (!conn_.open()) return DesktopState::Unknown;
    Display* dpy = conn_.display();
    int ev = 0, err = 0;
    if (!XScreenSaverQueryExtension(dpy, &ev, &err)) return DesktopState::Active;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return DesktopState::Unknown;
    DesktopState st = DesktopState::Active;
    if (XScreenSaverQueryInfo(dpy, conn_.root(), info) == 0 || conn_.dead()) {
      st = DesktopState::Unknown;
    } else if (info->state == ScreenSaverOn) {
      st = DesktopState::Locked;
    }
    XFree(info);
    return st;
  }

 private:
  x11::Connection conn_;
};

}  // namespace

DesktopProbe& thread_desktop_probe() {
  thread_local X11DesktopProbe probe;
  return probe;
}

bool display_lost() { return x11::server_lost(); }

void enable_privilege(std::string_view) {}

}  // namespace quelbrin::platform
