#include "platform/clipboard.hpp"

#include <X11/Xatom.h>

#include "platform/linux/x11_connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "util/thread.hpp"

namespace quelbrin::platform {
namespace {

using x11::Connection;
using SteadyClock = std::chrono::steady_clock;

// The most answers one read waits for in a row (the refused UTF-8 request, then STRING, or
// the chunks of an incremental transfer): an owner that trickles its text cannot hold a
// reader for longer than this many read timeouts.
constexpr int kMaxReadAnswers = 10;

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// STRING is Latin-1: characters outside it become '?'. Ill-formed bytes count as one
// character each, so nothing is swallowed.
std::string utf8_to_latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool well_formed = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; well_formed && k < len; ++k) {
      well_formed = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (!well_formed) {
      out += '?';
      ++i;
      continue;
    }
    if (len == 1) {
      out += static_cast<char>(c);
    } else if (len == 2 && c <= 0xC3) {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F));
    } else {
      out += '?';
    }
    i += len;
  }
  return out;
}

int poll_millis(SteadyClock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60'000));
}

class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_;
};

struct Atoms {
  Atom clipboard = None;
  Atom targets = None;
  Atom timestamp = None;
  Atom utf8 = None;
  Atom incr = None;
  Atom transfer = None;  // the property our requests are answered in
  Atom stamp = None;     // a property we touch to learn the server's time
};

Atoms intern_atoms(Display* d) {
  char clipboard[] = "CLIPBOARD", targets[] = "TARGETS", timestamp[] = "TIMESTAMP", utf8[] = "UTF8_STRING",
       incr[] = "INCR", transfer[] = "QUELBRIN_CLIPBOARD", stamp[] = "QUELBRIN_CLIPBOARD_TIME";
  char* names[] = {clipboard, targets, timestamp, utf8, incr, transfer, stamp};
  Atom a[7] = {};
  XInternAtoms(d, names, 7, False, a);
  return {a[0], a[1], a[2], a[3], a[4], a[5], a[6]};
}

// One X client on a thread of its own: every call is a task run there, so the connection
// only ever sees one thread, and the selection it owns is served between the tasks.
class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(ClipboardOptions options) : options_(options) {
    if (!wake_.valid()) return;
    auto t = spawn_thread("quelbrin-clipx", [this] { run(); });
    if (t) thread_ = std::move(t).value();
  }
  ~X11Clipboard() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (thread_.joinable()) {
      wake_.signal();
      (void)thread_.join();
    }
  }
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  Result<std::string> read_text() override {
    return call<Result<std::string>>([this] { return read_on_thread(); });
  }
  Status write_text(const std::string& text) override {
    // A copy: the task may outlive a caller that gave up waiting.
    return call<Status>([this, text] { return write_on_thread(text); });
  }

 private:
  template <class R>
  R call(std::function<R()> fn) {
    auto promise = std::make_shared<std::promise<R>>();
    auto answer = promise->get_future();
    {
      std::lock_guard lock(mu_);
      if (stopping_ || !thread_.joinable()) return make_error("pano: kullanılamıyor");
      tasks_.push_back([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    }
    wake_.signal();
    // The thread bounds every wait of its own; this is the backstop should it be stuck.
    if (answer.wait_for(options_.read_timeout * (kMaxReadAnswers + 2) + std::chrono::seconds(1)) !=
        std::future_status::ready) {
      return make_error("pano: yanıt yok");
    }
    return answer.get();
  }

  // Every X call of the clipboard is made here, by the tasks or between them.
  void run() {
    x11::Use use;
    for (;;) {
      wake_.drain();
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
      if (connected()) {
        pump();
        XFlush(conn_.display());
        if (connected()) fds[1].fd = ConnectionNumber(conn_.display());
      }
      int ready = 0;
      {
        x11::Wait wait;
        ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
      }
      if (ready < 0 && errno != EINTR) break;
    }
    // Tasks left behind are dropped: their callers are gone, or this object would live on.
  }

  bool connected() const { return conn_.display() != nullptr && !conn_.dead(); }

  Status ensure_connected() {
    if (connected()) return {};
    owned_ = false;
    owned_text_.clear();
    if (Status s = conn_.open(); !s) return s;
    Display* d = conn_.display();
    atoms_ = intern_atoms(d);
    conn_.begin();
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d, conn_.root(), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs);
    return conn_.check("pano penceresi");
  }

  std::size_t write_limit() const {
    // One property holds the whole text, so it must fit one request (incremental transfers
    // are not offered); BIG-REQUESTS makes that tens of megabytes on every common server.
    long words = XExtendedMaxRequestSize(conn_.display());
    if (words <= 0) words = XMaxRequestSize(conn_.display());
    const std::size_t request_bytes = static_cast<std::size_t>(words) * 4;
    const std::size_t header = 64;
    return std::min(options_.max_text_bytes, request_bytes > header ? request_bytes - header : 0);
  }

  // Handles X events until one that `wanted` accepts (returned) or the deadline. Every other
  // event is served as usual meanwhile, so this process still answers for the selection it
  // owns while it waits for another owner.
  std::optional<XEvent> await_event(SteadyClock::time_point deadline, const std::function<bool(const XEvent&)>& wanted) {
    for (;;) {
      Display* d = conn_.display();
      while (connected() && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (wanted(e)) return e;
        handle(e);
      }
      if (!connected()) return std::nullopt;
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return std::nullopt;
      XFlush(d);
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      x11::Wait wait;
      (void)::poll(&p, 1, poll_millis(left));
    }
  }

  void pump() {
    Display* d = conn_.display();
    while (connected() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      handle(e);
    }
  }

  void handle(const XEvent& e) {
    if (e.type == SelectionRequest) {
      serve(e.xselectionrequest);
    } else if (e.type == SelectionClear && e.xselectionclear.window == window_ &&
               e.xselectionclear.selection == atoms_.clipboard) {
      owned_ = false;
      owned_text_.clear();
    }
  }

  void serve(const XSelectionRequestEvent& r) {
    Display* d = conn_.display();
    XEvent reply{};
    XSelectionEvent& n = reply.xselection;
    n.type = SelectionNotify;
    n.display = d;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = None;
    // Clients from before ICCCM 2 name no property: the target's name is meant then.
    const Atom property = r.property != None ? r.property : r.target;
    conn_.begin();
    if (owned_ && r.owner == window_ && r.selection == atoms_.clipboard) {
      if (r.target == atoms_.targets) {
        Atom list[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8, XA_STRING};
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 4);
        n.property = property;
      } else if (r.target == atoms_.timestamp) {
        long time = static_cast<long>(owned_time_);
        XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&time), 1);
        n.property = property;
      } else if (r.target == atoms_.utf8 || r.target == XA_STRING) {
        const bool utf8 = r.target == atoms_.utf8;
        std::string latin1;
        if (!utf8) latin1 = utf8_to_latin1(owned_text_);
        const std::string& bytes = utf8 ? owned_text_ : latin1;
        XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        n.property = property;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    // A requestor that went away in the meantime is its own affair.
    (void)conn_.check("pano isteği");
  }

  // The server's time now, for taking the selection the way ICCCM asks (never CurrentTime
  // when it can be helped): a zero-length append to our own property reports it.
  Time server_time() {
    Display* d = conn_.display();
    XChangeProperty(d, window_, atoms_.stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    const Window w = window_;
    const Atom stamp = atoms_.stamp;
    auto e = await_event(SteadyClock::now() + options_.read_timeout, [w, stamp](const XEvent& ev) {
      return ev.type == PropertyNotify && ev.xproperty.window == w && ev.xproperty.atom == stamp;
    });
    return e ? e->xproperty.time : CurrentTime;
  }

  Status write_on_thread(const std::string& text) {
    if (Status s = ensure_connected(); !s) return s;
    if (const std::size_t limit = write_limit(); text.size() > limit) {
      return make_error(fmt::format("pano: metin çok büyük ({} bayt, sınır {})", text.size(), limit));
    }
    Display* d = conn_.display();
    const Time time = server_time();
    conn_.begin();
    XSetSelectionOwner(d, atoms_.clipboard, window_, time);
    if (Status s = conn_.check("pano sahipliği"); !s) return s;
    if (XGetSelectionOwner(d, atoms_.clipboard) != window_) return make_error("pano: sahiplik alınamadı");
    owned_ = true;
    owned_text_ = text;
    owned_time_ = time;
    return {};
  }

  // A window of its own for each read: an answer that comes after its read gave up goes to
  // a window that no longer exists and cannot be taken for the next read's.
  struct Requestor {
    Display* d;
    Window w;
    ~Requestor() {
      if (w != None) XDestroyWindow(d, w);
    }
  };

  Result<std::string> read_on_thread() {
    if (Status s = ensure_connected(); !s) return std::move(s).take_error();
    Display* d = conn_.display();
    const Window owner = XGetSelectionOwner(d, atoms_.clipboard);
    if (owner == None) return make_error("pano: boş");
    if (owner == window_ && owned_) return owned_text_;

    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    Requestor req{d, XCreateWindow(d, conn_.root(), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attrs)};
    read_deadline_ = SteadyClock::now() + options_.read_timeout * kMaxReadAnswers;

    std::optional<std::string> text;
    if (Status s = convert(req.w, atoms_.utf8, text); !s) return std::move(s).take_error();
    if (text) return std::move(*text);
    if (Status s = convert(req.w, XA_STRING, text); !s) return std::move(s).take_error();
    if (text) return latin1_to_utf8(*text);
    if (!connected()) return make_error("pano: X bağlantısı koptu");
    return make_error("pano: metin yok");
  }

  SteadyClock::time_point answer_deadline() const {
    return std::min(SteadyClock::now() + options_.read_timeout, read_deadline_);
  }

  Status timed_out() const {
    return make_error(connected() ? "pano: sahibi yanıt vermedi" : "pano: X bağlantısı koptu");
  }

  // Asks the owner for `target`; `out` stays empty when the owner refuses it.
  Status convert(Window w, Atom target, std::optional<std::string>& out) {
    Display* d = conn_.display();
    XConvertSelection(d, atoms_.clipboard, target, atoms_.transfer, w, CurrentTime);
    auto e = await_event(answer_deadline(), [w](const XEvent& ev) {
      return ev.type == SelectionNotify && ev.xselection.requestor == w;
    });
    if (!e) return timed_out();
    if (e->xselection.property == None) return {};
    return read_property(w, e->xselection.property, out);
  }

  Status read_property(Window w, Atom property, std::optional<std::string>& out) {
    Display* d = conn_.display();
    const long max_words = static_cast<long>(options_.max_text_bytes / 4 + 1);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    conn_.begin();
    const int rc = XGetWindowProperty(d, w, property, 0, max_words, True, AnyPropertyType, &type, &format, &items,
                                      &after, &data);
    const std::string bytes = data ? std::string(reinterpret_cast<const char*>(data), format == 8 ? items : 0) : "";
    if (data) XFree(data);
    if (rc != Success) return make_error("pano: özellik okunamadı");
    if (type == atoms_.incr) return read_incremental(w, property, out);
    if (after > 0 || bytes.size() > options_.max_text_bytes) {
      XDeleteProperty(d, w, property);
      return make_error(fmt::format("pano: metin {} bayt sınırını aşıyor", options_.max_text_bytes));
    }
    if (format != 8) return make_error("pano: beklenmeyen biçim");
    out = bytes;
    return {};
  }

  // ICCCM's incremental transfer: the owner writes one chunk each time we delete the last,
  // and a chunk of length zero ends the text.
  Status read_incremental(Window w, Atom property, std::optional<std::string>& out) {
    Display* d = conn_.display();
    std::string text;
    for (;;) {
      auto e = await_event(answer_deadline(), [w, property](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == w && ev.xproperty.atom == property &&
               ev.xproperty.state == PropertyNewValue;
      });
      if (!e) return timed_out();
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      const long max_words = static_cast<long>((options_.max_text_bytes - text.size()) / 4 + 1);
      const int rc = XGetWindowProperty(d, w, property, 0, max_words, True, AnyPropertyType, &type, &format, &items,
                                        &after, &data);
      const std::size_t n = (data && format == 8) ? items : 0;
      if (n > 0) text.append(reinterpret_cast<const char*>(data), n);
      if (data) XFree(data);
      if (rc != Success) return make_error("pano: özellik okunamadı");
      if (after > 0 || text.size() > options_.max_text_bytes) {
        // Our window goes with this read; the owner's next chunk then fails on its side.
        return make_error(fmt::format("pano: metin {} bayt sınırını aşıyor", options_.max_text_bytes));
      }
      if (items == 0) break;
    }
    out = std::move(text);
    return {};
  }

  const ClipboardOptions options_;
  WakeFd wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  Thread thread_;

  // Owned by the thread.
  Connection conn_;
  Atoms atoms_;
  Window window_ = None;
  bool owned_ = false;
  std::string owned_text_;
  Time owned_time_ = CurrentTime;
  SteadyClock::time_point read_deadline_{};
};

class X11ClipboardWatch final : public ClipboardWatch {
 public:
  Status connect() {
    x11::Use use;
    if (!wake_.valid()) return make_error("pano izleme: eventfd açılamadı");
    if (Status s = conn_.open(); !s) return s;
    Display* d = conn_.display();
    int error_base = 0;
    if (!XFixesQueryExtension(d, &event_base_, &error_base)) return make_error("pano izleme: XFixes yok");
    int major = 5, minor = 0;
    XFixesQueryVersion(d, &major, &minor);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    conn_.begin();
    XFixesSelectSelectionInput(d, conn_.root(), clipboard_, XFixesSetSelectionOwnerNotifyMask);
    return conn_.check("pano izleme");
  }

  ClipboardEvent wait_change() override {
    x11::Use use;
    for (;;) {
      if (stopped_.load()) return ClipboardEvent::Stopped;
      if (!conn_.display() || conn_.dead()) {
        // The server went away: look again every second. Whatever the clipboard held is gone
        // with it, so a successful reconnect counts as a change.
        pollfd p{wake_.fd(), POLLIN, 0};
        int ready = 0;
        {
          x11::Wait wait;
          ready = ::poll(&p, 1, 1000);
        }
        if (ready > 0) {
          wake_.drain();
          continue;
        }
        if (connect()) return ClipboardEvent::Changed;
        continue;
      }
      Display* d = conn_.display();
      while (!conn_.dead() && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == event_base_ + XFixesSelectionNotify) return ClipboardEvent::Changed;
      }
      if (conn_.dead()) continue;
      pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
      int ready = 0;
      {
        x11::Wait wait;
        ready = ::poll(fds, 2, -1);
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) wake_.drain();
    }
  }

  void stop() override {
    stopped_.store(true);
    wake_.signal();
  }

 private:
  Connection conn_;
  WakeFd wake_;
  std::atomic<bool> stopped_{false};
  int event_base_ = 0;
  Atom clipboard_ = None;
};

}  // namespace

std::shared_ptr<Clipboard> open_clipboard(ClipboardOptions options) { return std::make_shared<X11Clipboard>(options); }

std::shared_ptr<Clipboard> desktop_clipboard() {
  // Never destroyed: the thread keeps answering for a selection this process owns until
  // the process ends, and no exit-time destructor has to wait for it.
  static auto* clipboard = new std::shared_ptr<Clipboard>(open_clipboard());
  return *clipboard;
}

Result<std::unique_ptr<ClipboardWatch>> open_clipboard_watch() {
  auto watch = std::make_unique<X11ClipboardWatch>();
  if (Status s = watch->connect(); !s) return std::move(s).take_error();
  return std::unique_ptr<ClipboardWatch>(std::move(watch));
}

}  // namespace quelbrin::platform
