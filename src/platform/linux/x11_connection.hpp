#pragma once
// An X connection owned by one thread, with errors reported as values. Xlib's default
// handlers end the process on any protocol error or a lost server; connections opened
// here record their errors instead and are marked dead when the server goes away.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/scrnsaver.h>
// Xlib's `Status` macro would rename ours; every X header is included above this line.
#undef Status

#include <atomic>
#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace quelbrin::platform::x11 {

// True once an X connection opened here lost its server (the server ended, or the socket
// broke): the secure-desktop worker ends then, and the service starts it afresh.
bool server_lost();

// Xlib's extension libraries (MIT-SHM, DAMAGE, XFIXES, RandR, XTEST, ...) keep one list of
// displays per extension for the whole process and read it without a lock on every request
// and every event of any display, while a close frees its display's records: a close on one
// thread as another thread's connection sent an extension request crashed in libXext. So
// every stretch of Xlib calls on a connection of ours holds a `Use`, and a close waits until
// no `Use` is held on another thread, holding new ones off meanwhile (it is rare: a screen,
// clipboard or input connection ends with its session or thread). Uses nested on one thread
// count as one. A wait (poll) inside uses is wrapped in a `Wait`, which lets closes through.
class Use {
 public:
  Use();
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
};

class Wait {
 public:
  Wait();
  ~Wait();
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;
};

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection of $DISPLAY (again, when it died). Errors name the display.
  Status open();
  Display* display() const { return dpy_; }
  Window root() const { return DefaultRootWindow(dpy_); }
  bool dead() const { return dead_.load(std::memory_order_relaxed); }
  // Counts the successful opens: state kept about one connection is stale once it moves.
  std::uint64_t generation() const { return generation_; }

  // Around calls that may fail: begin() forgets earlier errors; check() waits for the
  // server to have handled every request and returns the first error since begin().
  void begin();
  Status check(const char* what);

 private:
  void close();
  Display* dpy_ = nullptr;
  std::atomic<bool> dead_{false};
  std::uint64_t generation_ = 0;
};

}  // namespace quelbrin::platform::x11
