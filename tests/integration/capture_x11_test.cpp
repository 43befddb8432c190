// The capturers, the cursor and the screen list against a real X server (Xvfb).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "capture/capturer.hpp"
#include "capture/cursor.hpp"
#include "capture/screen_list.hpp"
#include "support/xvfb_server.hpp"

// Last: Xlib's macros (None, Status, Bool) would rename names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#undef Status

namespace quelbrin::capture {
namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

// The picture drawn on the root window: four quadrants, plus a pixel grid so that an off
// by one row or column shows.
std::uint32_t pattern(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t quadrant[4] = {0xC81E32u, 0x28B43Cu, 0x3246DCu, 0xF0F0F0u};
  std::uint32_t rgb = quadrant[(x >= kW / 2 ? 1 : 0) + (y >= kH / 2 ? 2 : 0)];
  if (x % 97 == 0 || y % 89 == 0) rgb = (x * 7 + y * 13) & 0xFFFFFFu;
  return rgb;
}

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running()) << "Xvfb could not be started";
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  // Paints a rectangle of the pattern (or a flat colour) onto the root window.
  void paint(int x0, int y0, int w, int h, std::optional<std::uint32_t> flat = std::nullopt) {
    XImage* im = XCreateImage(dpy_, DefaultVisual(dpy_, 0), 24, ZPixmap, 0, nullptr, w, h, 32, 0);
    im->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(im->bytes_per_line) * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) XPutPixel(im, x, y, flat ? *flat : pattern(x0 + x, y0 + y));
    XPutImage(dpy_, DefaultRootWindow(dpy_), DefaultGC(dpy_, 0), im, 0, 0, x0, y0, w, h);
    XDestroyImage(im);
    XSync(dpy_, False);
  }

  static std::uint32_t at(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
    std::uint32_t v;
    std::memcpy(&v, f.data.data() + (std::size_t{y} * f.width + x) * 4, 4);
    return v;
  }

  static void expect_pattern(const CapturedFrame& f) {
    ASSERT_EQ(f.width, kW);
    ASSERT_EQ(f.height, kH);
    ASSERT_TRUE(f.well_formed());
    for (std::uint32_t y = 0; y < kH; y += 7)
      for (std::uint32_t x = 0; x < kW; x += 5) ASSERT_EQ(at(f, x, y), 0xFF000000u | pattern(x, y)) << x << "," << y;
    ASSERT_EQ(at(f, kW - 1, kH - 1), 0xFF000000u | pattern(kW - 1, kH - 1));
  }

  testing::XvfbServer xvfb_;
  Display* dpy_ = nullptr;
};

TEST_F(X11Capture, DuplicationGrabsTheScreenAndReportsStillness) {
  paint(0, 0, kW, kH);
  auto monitors = display_enumerate();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front(), (platform::Monitor{0, 0, kW, kH, monitors->front().primary}));

  Capturer c = open_capturer(0);
  ASSERT_EQ(c.kind(), Capturer::Kind::Duplication);
  GrabResult r = grab_frame(c);
  ASSERT_EQ(r.kind, GrabResult::Kind::Frame) << r.error;
  expect_pattern(r.frame);
  EXPECT_FALSE(r.frame.cursor_drawn);

  // Nothing drawn since: no new frame, within about the acquisition time-out.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(grab_frame(c).kind, GrabResult::Kind::NoNewFrame);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

  paint(100, 100, 20, 10, 0x123456u);
  GrabResult next;
  for (int i = 0; i < 100 && next.kind != GrabResult::Kind::Frame; ++i) next = grab_frame(c);
  ASSERT_EQ(next.kind, GrabResult::Kind::Frame);
  EXPECT_EQ(at(next.frame, 105, 105), 0xFF123456u);
  EXPECT_EQ(at(next.frame, 99, 99), 0xFF000000u | pattern(99, 99));
  // The first frame is untouched by the grab that followed it.
  EXPECT_EQ(at(r.frame, 105, 105), 0xFF000000u | pattern(105, 105));

  Capturer beyond = open_capturer(3);
  EXPECT_EQ(grab_frame(beyond).error, "DXGI: RefreshFailure");
}

TEST_F(X11Capture, PlainCopyMatchesAndRejectsRectanglesOffTheScreen) {
  paint(0, 0, kW, kH);
  platform::Screen& screen = platform::thread_screen();
  CapturedFrame f{FrameBuffer::uninitialized(std::size_t{kW} * kH * 4), kW, kH, false};
  Status s = screen.grab_rect(0, 0, kW, kH, f.data.mutable_bytes());
  ASSERT_TRUE(s.ok()) << s.error();
  expect_pattern(f);
  // Off the root window: an error value, not Xlib's process exit.
  std::vector<std::uint8_t> buf(64 * 64 * 4);
  EXPECT_FALSE(screen.grab_rect(kW - 10, 0, 64, 64, buf).ok());
  EXPECT_TRUE(screen.grab_rect(kW - 64, kH - 64, 64, 64, buf).ok());
}

TEST_F(X11Capture, CursorIsBlendedAtThePointer) {
  paint(0, 0, kW, kH, 0x000000u);
  // A 16 × 16 cursor, solid red, hotspot (2, 3).
  Window root = DefaultRootWindow(dpy_);
  std::vector<char> bits(16 * 2, static_cast<char>(0xFF));
  Pixmap src = XCreateBitmapFromData(dpy_, root, bits.data(), 16, 16);
  Pixmap mask = XCreateBitmapFromData(dpy_, root, bits.data(), 16, 16);
  XColor red{}, black{};
  red.red = 0xFFFF;
  red.flags = black.flags = DoRed | DoGreen | DoBlue;
  Cursor cur = XCreatePixmapCursor(dpy_, src, mask, &red, &black, 2, 3);
  XDefineCursor(dpy_, root, cur);
  XWarpPointer(dpy_, None, root, 0, 0, 0, 0, 300, 200);
  XSync(dpy_, False);

  Capturer c = open_capturer(0);
  GrabResult r = grab_frame(c);
  ASSERT_EQ(r.kind, GrabResult::Kind::Frame);
  EXPECT_EQ(at(r.frame, 300, 200), 0xFF000000u);
  draw_cursor(r.frame, 0, 0);
  EXPECT_TRUE(r.frame.cursor_drawn);
  EXPECT_EQ(at(r.frame, 298, 197), 0xFFFF0000u);  // the cell's top-left corner
  EXPECT_EQ(at(r.frame, 311, 210), 0xFFFF0000u);
  EXPECT_EQ(at(r.frame, 297, 197), 0xFF000000u);
  EXPECT_EQ(at(r.frame, 298, 196), 0xFF000000u);
  EXPECT_EQ(at(r.frame, 314, 213), 0xFF000000u);

  // Seen from a monitor whose origin lies right of the pointer, the cursor is not in the frame.
  CapturedFrame other{FrameBuffer::uninitialized(std::size_t{kW} * kH * 4), kW, kH, false};
  ASSERT_TRUE(platform::thread_screen().grab_rect(0, 0, kW, kH, other.data.mutable_bytes()).ok());
  draw_cursor(other, 1000, 0);
  EXPECT_EQ(at(other, 298, 197), 0xFF000000u);
  XFreeCursor(dpy_, cur);
  XFreePixmap(dpy_, src);
  XFreePixmap(dpy_, mask);
}

TEST_F(X11Capture, MonitorListFollowsMonitorsSetAndDeletedByAnotherClient) {
  platform::Screen& screen = platform::thread_screen();
  auto count = [&] {
    auto list = screen.monitors();
    return list.ok() ? list->size() : 0;
  };
  // The list is kept between calls; only the change events of the server drop it.
  auto settles_at = [&](std::size_t want) {
    for (int i = 0; i < 500 && count() != want; ++i) ::usleep(10'000);
    return count();
  };
  ASSERT_EQ(count(), 1u);
  const Atom name = XInternAtom(dpy_, "QUELBRIN-TEST", False);
  XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, 0);
  m->name = name;
  m->x = 960;
  m->y = 0;
  m->width = 960;
  m->height = 1080;
  m->mwidth = 254;
  m->mheight = 286;
  XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), m);
  XRRFreeMonitors(m);
  XSync(dpy_, False);
  EXPECT_EQ(settles_at(2), 2u) << "a monitor another client set";
  XRRDeleteMonitor(dpy_, DefaultRootWindow(dpy_), name);
  XSync(dpy_, False);
  EXPECT_EQ(settles_at(1), 1u) << "and deleted again";
}

TEST_F(X11Capture, ScreenListCarriesAThumbnail) {
  paint(0, 0, kW, kH);
  auto list = list_screens();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const ScreenInfo& s = list->front();
  EXPECT_EQ(s.id, "screen:0");
  EXPECT_EQ(s.name, s.primary ? "Ekran 1 (birincil)" : "Ekran 1");
  EXPECT_EQ(s.width, kW);
  EXPECT_EQ(s.height, kH);
  ASSERT_TRUE(s.thumbnail.has_value());
  EXPECT_EQ(s.thumbnail->rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
}

}  // namespace
}  // namespace quelbrin::capture

namespace quelbrin::capture {
namespace {

// Ends a server as a crash would, and keeps its display number taken until the test ends,
// so that a test running beside this one cannot start its server there and be connected to
// in its place. A killed server leaves its lock file; while it is not yet reaped its pid is
// still alive to the next server's check, and then the lock is made to name this process.
class CrashedServer {
 public:
  explicit CrashedServer(std::unique_ptr<testing::XvfbServer> server)
      : lock_("/tmp/.X" + server->display().substr(1) + "-lock") {
    ::kill(server->pid(), SIGKILL);
    const std::string next = lock_ + ".test";
    const std::string pid = std::to_string(::getpid()) + "\n";
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
    if (fd >= 0) {
      held_ = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      ::close(fd);
      held_ = held_ && ::rename(next.c_str(), lock_.c_str()) == 0;
      if (!held_) ::unlink(next.c_str());
    }
    server.reset();
  }
  ~CrashedServer() {
    if (held_) ::unlink(lock_.c_str());
  }
  CrashedServer(const CrashedServer&) = delete;
  CrashedServer& operator=(const CrashedServer&) = delete;

 private:
  std::string lock_;
  bool held_ = false;
};

// A server on a display number far above the ones the other tests' servers take (the
// lowest free): once it is gone, a server starting beside this test cannot take its number
// in the moment before CrashedServer holds it (one did, under load, and the connections
// that should have found their server gone reconnected to it).
std::unique_ptr<testing::XvfbServer> server_apart(const std::string& geometry) {
  const unsigned first = 600 + static_cast<unsigned>(::getpid()) % 300;
  for (unsigned n = first; n < first + 8; ++n) {
    auto server = std::make_unique<testing::XvfbServer>(geometry, n);
    if (server->running()) return server;
  }
  return nullptr;
}

TEST(X11CaptureServer, ServerGoingAwayGivesErrorsThenRecovers) {
  auto first = server_apart("640x480x24");
  ASSERT_TRUE(first && first->running()) << "Xvfb could not be started";
  Capturer c = open_capturer(0);
  ASSERT_EQ(c.kind(), Capturer::Kind::Duplication);
  ASSERT_EQ(grab_frame(c).kind, GrabResult::Kind::Frame);
  ASSERT_TRUE(display_enumerate().ok());
  CrashedServer gone(std::move(first));

  // Both the duplication's connection and the thread's own are gone: values, no exit.
  GrabResult r = grab_frame(c);
  EXPECT_EQ(r.kind, GrabResult::Kind::Failed);
  CapturedFrame f{FrameBuffer::zeroed(16 * 16 * 4), 16, 16, false};
  draw_cursor(f, 0, 0);
  EXPECT_FALSE(f.cursor_drawn);
  EXPECT_FALSE(display_enumerate().ok());

  testing::XvfbServer second("800x600x24");
  ASSERT_TRUE(second.running());
  auto monitors = display_enumerate();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  EXPECT_EQ(monitors->front().width, 800u);
  Capturer fresh = open_capturer(0);
  EXPECT_EQ(grab_frame(fresh).frame.width, 800u);
}

// The kept screen list belongs to one server: once that server is gone, the list comes from
// the one there is now, even when nothing but the list was asked since it went.
TEST(X11CaptureServer, TheKeptScreenListGoesWithItsServer) {
  auto first = std::make_unique<testing::XvfbServer>("640x480x24");
  ASSERT_TRUE(first->running()) << "Xvfb could not be started";
  auto kept = display_enumerate();
  ASSERT_TRUE(kept.ok()) << kept.error();
  ASSERT_EQ(kept->front().width, 640u);
  first.reset();

  testing::XvfbServer second("800x600x24");
  ASSERT_TRUE(second.running());
  auto now = display_enumerate();
  ASSERT_TRUE(now.ok()) << now.error();
  EXPECT_EQ(now->front().width, 800u);
  EXPECT_EQ(now->front().height, 600u);
}

}  // namespace
}  // namespace quelbrin::capture
