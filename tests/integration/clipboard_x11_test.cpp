// The desktop clipboard and the clipboard listener against a real X server (Xvfb), with a
// second X client written here playing the other desktop program.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/xvfb_server.hpp"
#include "platform/clipboard.hpp"
#include "util/thread.hpp"
#include "viewer/clipboard_listener.hpp"

// Last: Xlib's macros (None, Status, Bool) would rename names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace quelbrin {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The agent's clipboard for the tests that are not about its answer bound. The other
// program answers at once on an idle machine, but a loaded one can hold it past the agent's
// half second; a longer bound costs nothing when the answer comes.
platform::ClipboardOptions patient(platform::ClipboardOptions options = {}) {
  options.read_timeout = 5s;
  return options;
}

// Errors on the other program's connections are ignored, as a desktop program does: its
// answer to a reader that gave up meanwhile goes to a window already destroyed, and Xlib's
// default handler would end the test process for it. Errors on any other connection go on
// to the handler that was there before (the agent's own, or Xlib's).
class OtherClientErrors {
 public:
  static void add(Display* d) {
    std::lock_guard lk(mu());
    static const bool installed = [] {
      previous() = XSetErrorHandler(&OtherClientErrors::on_error);
      return true;
    }();
    (void)installed;
    displays().push_back(d);
  }
  static void remove(Display* d) {
    std::lock_guard lk(mu());
    std::erase(displays(), d);
  }

 private:
  static int on_error(Display* d, XErrorEvent* e) {
    XErrorHandler next = nullptr;
    {
      std::lock_guard lk(mu());
      if (std::find(displays().begin(), displays().end(), d) != displays().end()) return 0;
      next = previous();
    }
    return next ? next(d, e) : 0;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<Display*>& displays() {
    static std::vector<Display*> v;
    return v;
  }
  static XErrorHandler& previous() {
    static XErrorHandler h = nullptr;
    return h;
  }
};

// Another program on the desktop: reads the clipboard the way any client does, or owns it
// and answers (or, on purpose, does not answer) from a thread of its own.
class OtherClient {
 public:
  enum class Answer { Utf8, Incremental, Latin1Only, Never };

  OtherClient() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    OtherClientErrors::add(dpy_);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    prop_ = XInternAtom(dpy_, "OTHER_CLIENT", False);
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, window_, PropertyChangeMask);
    XSync(dpy_, False);
  }
  ~OtherClient() {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (!dpy_) return;
    XCloseDisplay(dpy_);
    OtherClientErrors::remove(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  // The owner's answer for `target`: its type and bytes (format 32 items as longs), or
  // nothing when refused or not answered within `wait` (long: a refusal comes at once).
  struct Reply {
    Atom type = None;
    std::string bytes;
    std::vector<long> items;
  };
  std::optional<Reply> request(Atom target, std::chrono::milliseconds wait = 10s) {
    XConvertSelection(dpy_, clipboard_, target, prop_, window_, CurrentTime);
    XEvent e;
    if (!next_event(e, [&](const XEvent& ev) { return ev.type == SelectionNotify; }, wait) ||
        e.xselection.property == None)
      return std::nullopt;
    Reply r;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy_, window_, prop_, 0, 1 << 24, True, AnyPropertyType, &r.type, &format, &n, &after, &data);
    if (format == 8) r.bytes.assign(reinterpret_cast<char*>(data), n);
    if (format == 32) r.items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    if (data) XFree(data);
    return r;
  }

  // Takes the clipboard with `text` and serves it until destroyed or another owner comes.
  void own(std::string text, Answer answer) {
    XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
    XSync(dpy_, False);
    server_ = std::thread([this, text = std::move(text), answer] { serve(text, answer); });
  }

 private:
  template <class Pred>
  bool next_event(XEvent& e, Pred wanted, std::chrono::milliseconds timeout = 1000ms) {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      while (XPending(dpy_) > 0) {
        XNextEvent(dpy_, &e);
        if (wanted(e)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left <= 0ms || stop_) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    }
  }

  void serve(const std::string& text, Answer answer) {
    while (!stop_) {
      XEvent e;
      if (!next_event(e, [](const XEvent& ev) { return ev.type == SelectionRequest; }, 100ms)) continue;
      if (answer == Answer::Never) continue;
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection = {SelectionNotify, 0, True, dpy_, r.requestor, r.selection, r.target, None, r.time};
      if (answer == Answer::Latin1Only ? r.target == XA_STRING : r.target == utf8_) {
        if (answer == Answer::Incremental) {
          serve_incrementally(r, text);
          continue;
        }
        XChangeProperty(dpy_, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
      XSync(dpy_, False);
    }
  }

  void serve_incrementally(const XSelectionRequestEvent& r, const std::string& text) {
    constexpr std::size_t kChunk = 64 * 1024;
    XSelectInput(dpy_, r.requestor, PropertyChangeMask);
    long size = static_cast<long>(text.size());
    XChangeProperty(dpy_, r.requestor, r.property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    XEvent reply{};
    reply.xselection = {SelectionNotify, 0, True, dpy_, r.requestor, r.selection, r.target, r.property, r.time};
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
    for (std::size_t off = 0;; off += kChunk) {
      XEvent e;
      auto deleted = [&](const XEvent& ev) {
        return ev.type == PropertyNotify && ev.xproperty.window == r.requestor && ev.xproperty.atom == r.property &&
               ev.xproperty.state == PropertyDelete;
      };
      // As patient as the agent's own read (a loaded machine can hold either side for seconds):
      // an owner that gave up after a second would make the reader's timeout the test's result.
      if (!next_event(e, deleted, 10s)) return;
      const std::size_t n = off < text.size() ? std::min(kChunk, text.size() - off) : 0;
      XChangeProperty(dpy_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data() + std::min(off, text.size())),
                      static_cast<int>(n));
      XFlush(dpy_);
      if (n == 0) return;
    }
  }

  Display* dpy_ = nullptr;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, incr_ = None, prop_ = None;
  Window window_ = None;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running()) << "Xvfb could not be started";
  }
  testing::XvfbServer xvfb_{"640x480x24"};
};

TEST_F(X11Clipboard, WrittenTextIsServedToOtherClients) {
  auto clipboard = platform::open_clipboard(patient());
  const std::string text = "Merhaba dünya — ğüşiöç";
  ASSERT_TRUE(clipboard->write_text(text).ok());

  OtherClient other;
  ASSERT_TRUE(other.ok());
  auto utf8 = other.request(other.atom("UTF8_STRING"));
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->type, other.atom("UTF8_STRING"));
  EXPECT_EQ(utf8->bytes, text);
  auto latin1 = other.request(XA_STRING);
  ASSERT_TRUE(latin1);
  EXPECT_EQ(latin1->bytes, "Merhaba d\xFCnya ? ?\xFC?i\xF6\xE7") << "Latin-1, '?' for what it lacks";
  auto targets = other.request(other.atom("TARGETS"));
  ASSERT_TRUE(targets);
  for (Atom a : {other.atom("UTF8_STRING"), Atom{XA_STRING}, other.atom("TARGETS")}) {
    EXPECT_NE(std::find(targets->items.begin(), targets->items.end(), static_cast<long>(a)), targets->items.end());
  }
  EXPECT_FALSE(other.request(other.atom("image/png"))) << "a target we do not have is refused";

  auto back = clipboard->read_text();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, text);

  // Another program copies: ours gives the selection up and reads the new text.
  other.own("başkası", OtherClient::Answer::Utf8);
  back = clipboard->read_text();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, "başkası");
}

TEST_F(X11Clipboard, ReadsWhatOwnersOffer) {
  struct Case {
    const char* name;
    std::string text;
    OtherClient::Answer answer;
    std::string expected;
  };
  std::string big(300 * 1024 + 17, 'a');
  for (std::size_t i = 0; i < big.size(); i += 101) big[i] = static_cast<char>('b' + i % 20);
  const std::vector<Case> cases = {
      {"utf8", "çok güzel", OtherClient::Answer::Utf8, "çok güzel"},
      {"incremental", big, OtherClient::Answer::Incremental, big},
      {"latin1 only", "d\xFCnya", OtherClient::Answer::Latin1Only, "dünya"},
  };
  auto clipboard = platform::open_clipboard(patient());
  for (const Case& c : cases) {
    OtherClient other;
    ASSERT_TRUE(other.ok());
    other.own(c.text, c.answer);
    auto text = clipboard->read_text();
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error();
    EXPECT_EQ(*text, c.expected) << c.name;
  }
}

TEST_F(X11Clipboard, RefusesWhatItCannotHold) {
  platform::ClipboardOptions small;
  small.max_text_bytes = 1000;
  auto clipboard = platform::open_clipboard(patient(small));
  EXPECT_FALSE(clipboard->read_text().ok()) << "nobody owns the clipboard yet";

  const Status w = clipboard->write_text(std::string(1001, 'x'));
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().find("1000"), std::string::npos) << w.error();

  for (auto answer : {OtherClient::Answer::Utf8, OtherClient::Answer::Incremental}) {
    OtherClient other;
    ASSERT_TRUE(other.ok());
    other.own(std::string(70 * 1024, 'y'), answer);
    auto r = clipboard->read_text();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("1000"), std::string::npos)
        << r.error() << (answer == OtherClient::Answer::Utf8 ? " (whole)" : " (incremental)");
  }
}

TEST_F(X11Clipboard, OwnerThatNeverAnswersTimesOut) {
  platform::ClipboardOptions quick;
  quick.read_timeout = 200ms;
  auto clipboard = platform::open_clipboard(quick);
  {
    OtherClient silent;
    ASSERT_TRUE(silent.ok());
    silent.own("sessiz", OtherClient::Answer::Never);
    const auto start = SteadyClock::now();
    auto r = clipboard->read_text();
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pano: sahibi yanıt vermedi");
    EXPECT_LT(took, 2s);
    // Still answering for itself while it waits on others.
    EXPECT_TRUE(clipboard->write_text("kendi").ok());
    EXPECT_EQ(clipboard->read_text().value(), "kendi");
  }
  OtherClient next;
  ASSERT_TRUE(next.ok());
  next.own("sonraki", OtherClient::Answer::Utf8);
  auto r = clipboard->read_text();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "sonraki");
}

TEST_F(X11Clipboard, ListenerSendsOtherClientsTextButNotTheViewers) {
  host::ClipboardHub hub;
  auto viewer = make_unbounded<Json>();
  hub.subscribers.push_back(viewer.first);
  auto clipboard = platform::open_clipboard(patient());

  std::atomic<platform::ClipboardWatch*> watch{nullptr};
  auto thread = spawn_thread("quelbrin-clip", [&] {
    auto w = platform::open_clipboard_watch();
    ASSERT_TRUE(w.ok()) << w.error();
    watch = w->get();
    viewer::run_clipboard_listener(hub, *clipboard, **w);
    watch = nullptr;
  });
  ASSERT_TRUE(thread.ok());
  const auto deadline = SteadyClock::now() + 5s;
  while (!watch && SteadyClock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(watch);

  OtherClient other;
  ASSERT_TRUE(other.ok());
  other.own("başka program", OtherClient::Answer::Utf8);
  auto clip = viewer.second.recv_for(5s);
  ASSERT_TRUE(clip);
  EXPECT_EQ(json::compact(*clip), R"({"t":"clip","text":"başka program"})");

  // The viewer's text (guard set first, as the session does) comes back as a change of
  // owner, to ourselves: it is not sent. A later local copy is.
  {
    std::lock_guard lock(hub.guard_mu);
    hub.echo_guard = "görüntüleyici";
  }
  ASSERT_TRUE(clipboard->write_text("görüntüleyici").ok());
  EXPECT_FALSE(viewer.second.recv_for(300ms));
  OtherClient third;
  ASSERT_TRUE(third.ok());
  third.own("yerel kopya", OtherClient::Answer::Utf8);
  clip = viewer.second.recv_for(5s);
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)["text"], "yerel kopya") << "nothing was sent in between";

  watch.load()->stop();
  EXPECT_TRUE(thread->join_for(5000));
}

TEST_F(X11Clipboard, ListenerWithoutDisplayEndsAtOnce) {
  ::setenv("DISPLAY", ":65000", 1);
  auto thread = spawn_thread("quelbrin-clip", [] { viewer::run_clipboard_listener(); });
  ASSERT_TRUE(thread.ok());
  EXPECT_TRUE(thread->join_for(5000));
}

}  // namespace
}  // namespace quelbrin
