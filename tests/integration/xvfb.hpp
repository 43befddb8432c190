#pragma once
// Child processes and the few X11 look-ups the window tests need, beside their Xvfb.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macro would shadow quelbrin::Status.
#undef Status
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/xvfb_server.hpp"

namespace quelbrin::testing {

// The window tests' screen: small, the agent's window fits it.
inline constexpr const char* kWindowScreen = "1024x768x24";

// A connection of the test's own, for look-ups from the outside, as a user's desktop would.
class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // Windows come and go while the agent starts; a look-up of one that just went away
    // is a plain miss, not the end of the test process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XClient() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* get() const { return dpy_; }

  // The top-level window titled `title`, or 0.
  ::Window find(const std::string& title) {
    ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
    unsigned n = 0;
    ::Window found = 0;
    if (XQueryTree(dpy_, root, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(dpy_, children[i], &name) && name) {
          if (title == name) found = children[i];
          XFree(name);
        }
      }
      if (children) XFree(children);
    }
    return found;
  }

  bool viewable(::Window w) {
    XWindowAttributes a{};
    return w && XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  // Asks the window to close, as a window manager's close button does.
  void request_close(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  // Distinct colours seen in the window's area of the screen (sampled).
  std::size_t colours_in(::Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a)) return 0;
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(a.width),
                            static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return 0;
    std::vector<unsigned long> seen;
    for (int yy = 0; yy < a.height; yy += 4) {
      for (int xx = 0; xx < a.width; xx += 4) {
        unsigned long p = XGetPixel(img, xx, yy);
        if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
        if (seen.size() > 16) break;
      }
    }
    XDestroyImage(img);
    return seen.size();
  }

 private:
  Display* dpy_;
};

}  // namespace quelbrin::testing
