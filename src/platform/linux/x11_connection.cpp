#include "platform/linux/x11_connection.hpp"

#include <pthread.h>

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

// Shared by the uses, exclusive to a close. Writers first: a close is not starved by
// capture threads whose uses overlap; a thread takes its share only once (see t_uses), so
// a waiting close cannot stall a thread inside its own nested use.
pthread_rwlock_t& use_lock() {
  static pthread_rwlock_t* lock = [] {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    auto* l = new pthread_rwlock_t;
    pthread_rwlock_init(l, &attr);
    pthread_rwlockattr_destroy(&attr);
    return l;
  }();
  return *lock;
}
thread_local int t_uses = 0;

// Runs `f` while no other thread is inside Xlib with a connection of ours; this thread's
// own use, if any, steps aside meanwhile.
template <class F>
void exclusively(F&& f) {
  const bool held = t_uses > 0;
  if (held) pthread_rwlock_unlock(&use_lock());
  pthread_rwlock_wrlock(&use_lock());
  f();
  pthread_rwlock_unlock(&use_lock());
  if (held) pthread_rwlock_rdlock(&use_lock());
}

void on_io_exit(Display*, void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  g_server_lost.store(true);
}

// A display's first call into an extension adds its record to that extension's list, and
// two threads adding to one list at once lost records. So a new connection adds its records
// to every list the agent uses while it opens, alone; afterwards its calls only look their
// records up (and a list that does not exist yet is made then too, by one thread).
void make_extension_lists(Display* d) {
  int a = 0, b = 0, c = 0, e = 0;
  Bool pixmaps = False;
  (void)XShmQueryVersion(d, &a, &b, &pixmaps);
  (void)XDamageQueryExtension(d, &a, &b);
  (void)XFixesQueryExtension(d, &a, &b);
  (void)XRRQueryExtension(d, &a, &b);
  (void)XTestQueryExtension(d, &a, &b, &c, &e);
  (void)XScreenSaverQueryExtension(d, &a, &b);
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

Use::Use() {
  if (t_uses++ == 0) pthread_rwlock_rdlock(&use_lock());
}

Use::~Use() {
  if (--t_uses == 0) pthread_rwlock_unlock(&use_lock());
}

Wait::Wait() {
  if (t_uses > 0) pthread_rwlock_unlock(&use_lock());
}

Wait::~Wait() {
  if (t_uses > 0) pthread_rwlock_rdlock(&use_lock());
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (!dpy_) return;
  Display* d = dpy_;
  dpy_ = nullptr;
  // A connection whose server is gone is left as it is: closing it runs Xlib's extension
  // hooks into the broken socket, which can leave Xlib's global lock held for good. The
  // few bytes and the descriptor it keeps are the price of a server restart.
  if (!dead()) exclusively([d] { XCloseDisplay(d); });
  std::lock_guard lock(g_mu);
  g_ours.erase(std::remove(g_ours.begin(), g_ours.end(), d), g_ours.end());
}

Status Connection::open() {
  if (dpy_ && !dead()) return {};
  close();
  dead_ = false;
  install_handlers();
  Display* d = nullptr;
  exclusively([&] {
    d = XOpenDisplay(nullptr);
    if (!d) return;
    {
      std::lock_guard lock(g_mu);
      g_ours.push_back(d);
    }
    // Ours, with its own exit handler, before its first request.
    XSetIOErrorExitHandler(d, on_io_exit, &dead_);
    make_extension_lists(d);
  });
  if (!d) {
    const char* name = XDisplayName(nullptr);
    return make_error(fmt::format("X ekranı açılamadı: {}", name && *name ? name : "(DISPLAY yok)"));
  }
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
  Use use;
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
