#include "platform/linux/x11_connection.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace quelbrin::platform::x11 {
namespace {

std::mutex g_mu;
std::vector<Display*> g_ours;  // guarded by g_mu
XErrorHandler g_prev_error = nullptr;
XIOErrorHandler g_prev_io = nullptr;

// The first error of the current begin()/check() span of this thread's connection.
thread_local int t_error_code = 0;
thread_local std::string t_error_text;

bool is_ours(Display* d) {
  std::lock_guard lock(g_mu);
  return std::find(g_ours.begin(), g_ours.end(), d) != g_ours.end();
}

int on_error(Display* d, XErrorEvent* e) {
  if (!is_ours(d)) return g_prev_error ? g_prev_error(d, e) : 0;
  if (t_error_code == 0) {
    char text[256] = {};
    XGetErrorText(d, e->error_code, text, sizeof text);
    t_error_code = e->error_code;
    t_error_text = fmt::format("{} (istek {}.{})", text, e->request_code, e->minor_code);
  }
  return 0;
}

int on_io_error(Display* d) {
  if (!is_ours(d) && g_prev_io) return g_prev_io(d);
  return 0;
}

std::atomic<bool> g_server_lost{false};

void on_io_exit(Display*, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  g_server_lost.store(true);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_prev_error = XSetErrorHandler(on_error);
    g_prev_io = XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

bool server_lost() { return g_server_lost.load(); }

Connection::~Connection() { close(); }

void Connection::close() {
  if (!dpy_) return;
  Display* d = dpy_;
  dpy_ = nullptr;
  // A connection whose server is gone is left as it is: closing it runs Xlib's extension
  // hooks into the broken socket, which can leave Xlib's global lock held for good. The
  // few bytes and the descriptor it keeps are the price of a server restart.
  if (!dead()) {
    // libXext drops the display from each extension's list as it closes; two threads
    // closing their own connections at once (the blocking pool's threads at the end of a
    // run, each with its screen connection) freed the same record twice.
    static std::mutex closing;
    std::lock_guard one_at_a_time(closing);
    XCloseDisplay(d);
  }
  std::lock_guard lock(g_mu);
  g_ours.erase(std::remove(g_ours.begin(), g_ours.end(), d), g_ours.end());
}

Status Connection::open() {
  if (dpy_ && !dead()) return {};
  close();
  dead_ = false;
  install_handlers();
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* name = XDisplayName(nullptr);
    return make_error(fmt::format("X ekranı açılamadı: {}", name && *name ? name : "(DISPLAY yok)"));
  }
  {
    std::lock_guard lock(g_mu);
    g_ours.push_back(d);
  }
  XSetIOErrorExitHandler(d, on_io_exit, &dead_);
  dpy_ = d;
  ++generation_;
  return {};
}

void Connection::begin() {
  t_error_code = 0;
  t_error_text.clear();
}

Status Connection::check(const char* what) {
  if (dead()) return make_error(fmt::format("{}: X bağlantısı koptu", what));
  XSync(dpy_, False);
  if (dead()) return make_error(fmt::format("{}: X bağlantısı koptu", what));
  if (t_error_code != 0) {
    std::string text = fmt::format("{}: {}", what, t_error_text);
    begin();
    return make_error(std::move(text));
  }
  return {};
}

}  // namespace quelbrin::platform::x11
