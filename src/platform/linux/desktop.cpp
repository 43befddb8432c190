#include "platform/desktop.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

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

class X11DesktopProbe final : public DesktopProbe {
 public:
  ~X11DesktopProbe() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  // One X session, one desktop: the thread always works on the desktop that gets input.
  bool attach_input_desktop() override { return true; }

  DesktopState current_desktop_state() override {
    if (!dpy_) dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return DesktopState::Unknown;
    int ev = 0, err = 0;
    if (!XScreenSaverQueryExtension(dpy_, &ev, &err)) return DesktopState::Active;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) return DesktopState::Unknown;
    DesktopState st = DesktopState::Active;
    if (XScreenSaverQueryInfo(dpy_, DefaultRootWindow(dpy_), info) == 0) {
      st = DesktopState::Unknown;
    } else if (info->state == ScreenSaverOn) {
      st = DesktopState::Locked;
    }
    XFree(info);
    return st;
  }

 private:
  Display* dpy_ = nullptr;
};

}  // namespace

DesktopProbe& thread_desktop_probe() {
  thread_local X11DesktopProbe probe;
  return probe;
}

void enable_privilege(std::string_view) {}

}  // namespace quelbrin::platform
