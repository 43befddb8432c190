#include "platform/screen.hpp"

#include "platform/linux/x11_connection.hpp"
#include "util/vector_loop.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <type_traits>
#include <cstring>

#include <fmt/format.h>


namespace quelbrin::platform {
namespace {

using x11::Connection;

// Only the pixel layout of every common X server at depth 24/32: 32 bits per pixel,
// B, G, R, X bytes in memory.
bool bgrx_layout(const XImage* im) {
  return im->bits_per_pixel == 32 && im->byte_order == LSBFirst && im->red_mask == 0xFF0000 &&
         im->green_mask == 0xFF00 && im->blue_mask == 0xFF;
}

// One row of whole pixels, vectorised (a pixel at a time, a frame's copy took about twice as
// long).
QUELBRIN_VECTOR_LOOP void opaque_row(const std::uint8_t* s, std::uint8_t* d, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t px;
    std::memcpy(&px, s + 4 * i, 4);
    px |= 0xFF000000u;
    std::memcpy(d + 4 * i, &px, 4);
  }
}

// X leaves the fourth byte undefined (mostly 0); frames carry 255 there, so premultiplied
// scaling and blending never take the picture for transparent.
void copy_opaque(const char* src, std::size_t src_stride, std::uint32_t w, std::uint32_t h, std::uint8_t* dst) {
  const std::size_t row_bytes = std::size_t{w} * 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    opaque_row(reinterpret_cast<const std::uint8_t*>(src + y * src_stride), dst + y * row_bytes, w);
  }
}

Result<std::vector<Monitor>> read_monitors(Connection& c) {
  Display* d = c.display();
  std::vector<Monitor> out;
  int ev = 0, err = 0, major = 0, minor = 0;
  // Monitor records came with RandR 1.5; an older server has only its root window.
  if (XRRQueryExtension(d, &ev, &err) && XRRQueryVersion(d, &major, &minor) && (major > 1 || minor >= 5)) {
    int n = 0;
    c.begin();
    XRRMonitorInfo* info = XRRGetMonitors(d, c.root(), True, &n);
    if (info) {
      for (int i = 0; i < n; ++i) {
        if (info[i].width <= 0 || info[i].height <= 0) continue;
        out.push_back({info[i].x, info[i].y, static_cast<std::uint32_t>(info[i].width),
                       static_cast<std::uint32_t>(info[i].height), info[i].primary != 0});
      }
      XRRFreeMonitors(info);
    }
    if (Status s = c.check("RandR monitör listesi"); !s.ok()) {
      if (c.dead()) return std::move(s).take_error();
      out.clear();
    }
  }
  if (out.empty()) {
    const int screen = DefaultScreen(d);
    out.push_back({0, 0, static_cast<std::uint32_t>(DisplayWidth(d, screen)),
                   static_cast<std::uint32_t>(DisplayHeight(d, screen)), true});
  }
  return out;
}

bool inside_root(Display* d, std::int64_t x, std::int64_t y, std::uint32_t w, std::uint32_t h) {
  const int screen = DefaultScreen(d);
  return x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= DisplayWidth(d, screen) && y + h <= DisplayHeight(d, screen);
}

class X11Duplicator final : public Duplicator {
 public:
  ~X11Duplicator() override { release_duplication(); }

  Status open() {
    x11::Use use;
    if (Status s = conn_.open(); !s.ok()) return s;
    Display* d = conn_.display();
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(d, &major, &minor, &pixmaps)) return make_error("MIT-SHM yok");
    int err = 0;
    if (!XDamageQueryExtension(d, &damage_event_, &err)) return make_error("DAMAGE yok");
    XDamageQueryVersion(d, &major, &minor);
    int fixes_event = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &err)) return make_error("XFIXES yok");
    XFixesQueryVersion(d, &major, &minor);
    if (!XRRQueryExtension(d, &randr_event_, &err)) return make_error("RANDR yok");
    XRRSelectInput(d, conn_.root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    return conn_.check("yakalama bağlantısı");
  }

  Status duplicate_output(std::size_t index) override {
    x11::Use use;
    release_duplication();
    if (conn_.dead()) return make_error("X bağlantısı koptu");
    auto list = read_monitors(conn_);
    if (!list.ok()) return std::move(list).take_error();
    if (index >= list->size()) return make_error(fmt::format("ekran {} yok", index));
    const Monitor m = (*list)[index];
    Display* d = conn_.display();
    if (!inside_root(d, m.x, m.y, m.width, m.height)) return make_error("ekran kök pencerenin dışında");
    const int screen = DefaultScreen(d);
    image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                             nullptr, &shm_, m.width, m.height);
    if (!image_) return make_error("XShmCreateImage başarısız");
    if (!bgrx_layout(image_)) {
      release_duplication();
      return make_error("desteklenmeyen piksel biçimi");
    }
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      release_duplication();
      return make_error(fmt::format("shmget: {}", std::strerror(errno)));
    }
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = image_->data = nullptr;
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      shm_.shmid = -1;
      release_duplication();
      return make_error(fmt::format("shmat: {}", std::strerror(errno)));
    }
    shm_.readOnly = False;
    conn_.begin();
    XShmAttach(d, &shm_);
    Status attached = conn_.check("XShmAttach");
    // Marked for removal at once: the segment goes away with the last detach, even if this
    // process dies.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached.ok()) {
      release_duplication();
      return attached;
    }
    attached_ = true;
    damage_ = XDamageCreate(d, conn_.root(), XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    if (Status s = conn_.check("XDamageCreate"); !s.ok()) {
      release_duplication();
      return s;
    }
    monitor_ = m;
    dirty_ = true;
    return {};
  }

  void release_duplication() override {
    x11::Use use;
    Display* d = conn_.display();
    if (d && !conn_.dead()) {
      if (damage_) XDamageDestroy(d, damage_);
      if (region_) XFixesDestroyRegion(d, region_);
      if (attached_) XShmDetach(d, &shm_);
      XSync(d, False);
    }
    damage_ = 0;
    region_ = 0;
    attached_ = false;
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    shm_ = {};
    shm_.shmid = -1;
  }

  bool has_duplication() const override { return image_ != nullptr; }

  AcquireOutcome acquire_next_frame(std::chrono::milliseconds timeout, const ImageAllocator& alloc) override {
    if (!image_) return DuplicationError{DuplicationErrorKind::Fail, 0, "duplication yok"};
    if (conn_.dead()) return DuplicationError{DuplicationErrorKind::Fail, 0, "X bağlantısı koptu"};
    x11::Use use;
    Display* d = conn_.display();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == randr_event_ + RRScreenChangeNotify || ev.type == randr_event_ + RRNotify) {
          XRRUpdateConfiguration(&ev);
          changed_ = true;
        } else if (ev.type == damage_event_ + XDamageNotify) {
          damage_pending_ = true;
        }
      }
      if (changed_) {
        changed_ = false;
        return DuplicationError{DuplicationErrorKind::AccessLost, 0, {}};
      }
      if (damage_pending_) {
        damage_pending_ = false;
        if (touches_monitor()) dirty_ = true;
      }
      if (dirty_) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return DuplicationError{DuplicationErrorKind::Timeout, 0, {}};
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      int ready = 0;
      {
        x11::Wait wait;
        ready = ::poll(&p, 1, static_cast<int>(left.count()));
      }
      if (ready <= 0) {
        if (XPending(d) == 0) return DuplicationError{DuplicationErrorKind::Timeout, 0, {}};
      }
      if (conn_.dead()) return DuplicationError{DuplicationErrorKind::Fail, 0, "X bağlantısı koptu"};
    }
    dirty_ = false;
    conn_.begin();
    const Bool ok = XShmGetImage(d, conn_.root(), image_, monitor_.x, monitor_.y, AllPlanes);
    if (Status s = conn_.check("XShmGetImage"); !s.ok() || !ok) {
      // Most often the screen shrank under the monitor rectangle before its change event came.
      return DuplicationError{DuplicationErrorKind::AccessLost, 0, {}};
    }
    const std::size_t length = std::size_t{monitor_.width} * monitor_.height * 4;
    std::span<std::uint8_t> dst = alloc(length);
    if (dst.size() < length) return DuplicationError{DuplicationErrorKind::Fail, 0, "bellek yok"};
    copy_opaque(image_->data, static_cast<std::size_t>(image_->bytes_per_line), monitor_.width, monitor_.height,
                dst.data());
    return DuplicatedImage{monitor_.width, monitor_.height, length};
  }

 private:
  // Takes the damage gathered so far (re-arming the report) and says whether any of it
  // lies on the duplicated monitor.
  bool touches_monitor() {
    Display* d = conn_.display();
    XDamageSubtract(d, damage_, None, region_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(d, region_, &n);
    bool hit = false;
    for (int i = 0; i < n && !hit; ++i) {
      const std::int64_t rx = rects[i].x, ry = rects[i].y;
      hit = rx < std::int64_t{monitor_.x} + monitor_.width && rx + rects[i].width > monitor_.x &&
            ry < std::int64_t{monitor_.y} + monitor_.height && ry + rects[i].height > monitor_.y;
    }
    if (rects) XFree(rects);
    return hit;
  }

  Connection conn_;
  int damage_event_ = 0;
  int randr_event_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{0, -1, nullptr, False};
  bool attached_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  Monitor monitor_;
  bool dirty_ = false;
  bool damage_pending_ = false;
  bool changed_ = false;
};

class X11Screen final : public Screen {
 public:
  // A connection whose server went away (restarted, or the session's display changed) is
  // only found dead by the call that meets it: that call is made once more on a new one.
  // The list is read from the server once and then kept until RandR reports a change:
  // the capture loop asks for it with every frame, and a round trip to a busy server
  // costs more than the frame's cursor.
  Result<std::vector<Monitor>> monitors() override {
    x11::Use use;
    return again_if_dead([&]() -> Result<std::vector<Monitor>> {
      if (Status s = conn_.open(); !s.ok()) return std::move(s).take_error();
      follow_layout();
      // Reading the events is what finds a server gone: its list is no answer then.
      if (conn_.dead()) return make_error("X bağlantısı koptu");
      if (monitors_) return *monitors_;
      auto list = read_monitors(conn_);
      // Kept only while change events can tell that it went stale.
      if (list.ok() && layout_events_) monitors_ = *list;
      return list;
    });
  }
  Status grab_rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                   std::span<std::uint8_t> bgra) override {
    x11::Use use;
    return again_if_dead([&]() -> Status { return grab_once(x, y, w, h, bgra); });
  }
  Result<std::optional<CursorImage>> cursor() override {
    x11::Use use;
    return again_if_dead([&]() -> Result<std::optional<CursorImage>> { return cursor_once(); });
  }

  Result<std::unique_ptr<Duplicator>> open_duplicator() override {
    auto dup = std::make_unique<X11Duplicator>();
    if (Status s = dup->open(); !s.ok()) return std::move(s).take_error();
    return std::unique_ptr<Duplicator>(std::move(dup));
  }

 private:
  template <class F>
  std::invoke_result_t<F&> again_if_dead(F&& f) {
    auto r = f();
    if (!r.ok() && conn_.dead()) {
      fixes_checked_ = false;
      r = f();
    }
    return r;
  }

  Status grab_once(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::span<std::uint8_t> bgra) {
    if (Status s = conn_.open(); !s.ok()) return s;
    if (bgra.size() < std::uint64_t{w} * h * 4) return make_error("hedef arabellek küçük");
    Display* d = conn_.display();
    // Checked here: a rectangle outside the root window is a protocol error.
    if (!inside_root(d, x, y, w, h)) return make_error(fmt::format("dikdörtgen ekran dışında: {}x{}+{}+{}", w, h, x, y));
    conn_.begin();
    XImage* im = XGetImage(d, conn_.root(), x, y, w, h, AllPlanes, ZPixmap);
    Status s = conn_.check("XGetImage");
    if (!im) return s.ok() ? make_error("XGetImage başarısız") : s;
    if (!bgrx_layout(im) || static_cast<std::uint32_t>(im->width) != w || static_cast<std::uint32_t>(im->height) != h) {
      XDestroyImage(im);
      return make_error("desteklenmeyen piksel biçimi");
    }
    copy_opaque(im->data, static_cast<std::size_t>(im->bytes_per_line), w, h, bgra.data());
    XDestroyImage(im);
    return {};
  }

  Result<std::optional<CursorImage>> cursor_once() {
    if (Status s = conn_.open(); !s.ok()) return std::move(s).take_error();
    Display* d = conn_.display();
    if (!fixes_checked_) {
      int ev = 0, err = 0, major = 0, minor = 0;
      fixes_ = XFixesQueryExtension(d, &ev, &err) && XFixesQueryVersion(d, &major, &minor);
      fixes_checked_ = true;
    }
    if (!fixes_) return make_error("XFIXES yok");
    conn_.begin();
    XFixesCursorImage* ci = XFixesGetCursorImage(d);
    if (!ci) {
      Status s = conn_.check("XFixesGetCursorImage");
      return make_error(s.ok() ? std::string("imleç okunamadı") : s.error());
    }
    CursorImage out;
    out.x = ci->x;
    out.y = ci->y;
    out.width = ci->width;
    out.height = ci->height;
    out.xhot = ci->xhot;
    out.yhot = ci->yhot;
    const std::size_t n = std::size_t{ci->width} * ci->height;
    out.argb.resize(n);
    // XFixes hands the pixels out as unsigned long, 64 bits here: only the low 32 are ARGB.
    for (std::size_t i = 0; i < n; ++i) out.argb[i] = static_cast<std::uint32_t>(ci->pixels[i]);
    XFree(ci);
    return std::optional<CursorImage>(std::move(out));
  }

  // Drops the kept monitor list when a RandR change came in since the last look, without
  // a round trip: only what already arrived on the socket is read.
  void follow_layout() {
    Display* d = conn_.display();
    if (watched_generation_ != conn_.generation()) {
      watched_generation_ = conn_.generation();
      monitors_.reset();
      int err = 0;
      layout_events_ = XRRQueryExtension(d, &randr_event_, &err);
      if (layout_events_) {
        XRRSelectInput(d, conn_.root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        // A monitor set or deleted by a client is announced only as a configure of the root.
        XSelectInput(d, conn_.root(), StructureNotifyMask);
      }
    }
    while (XEventsQueued(d, QueuedAfterReading) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == randr_event_ + RRScreenChangeNotify || ev.type == randr_event_ + RRNotify ||
          ev.type == ConfigureNotify) {
        // Also keeps Xlib's idea of the root window size current for grab_rect.
        XRRUpdateConfiguration(&ev);
        monitors_.reset();
      }
    }
  }

  Connection conn_;
  bool fixes_checked_ = false;
  bool fixes_ = false;
  std::uint64_t watched_generation_ = 0;
  bool layout_events_ = false;
  int randr_event_ = 0;
  std::optional<std::vector<Monitor>> monitors_;
};

std::atomic<Screen*> g_override{nullptr};

}  // namespace

Screen& thread_screen() {
  if (Screen* s = g_override.load(std::memory_order_acquire)) return *s;
  thread_local X11Screen screen;
  return screen;
}

void set_screen_override(Screen* screen) { g_override.store(screen, std::memory_order_release); }

}  // namespace quelbrin::platform
