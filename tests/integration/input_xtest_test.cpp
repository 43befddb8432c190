// The XTest synthesiser against a real X server (Xvfb): a second client watches a window
// of its own and reads back the pointer, the clicks and the keys.
#include <poll.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "support/xvfb_server.hpp"
#include "host/input_event.hpp"
#include "platform/input.hpp"

// Last: Xlib's macros (None, Status, Bool) would rename names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

namespace quelbrin::host {
namespace {

class XTestInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running()) << "Xvfb could not be started";
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
    XSetWindowAttributes attrs{};
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    attrs.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 100, 100, 400, 300, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
    XMapRaised(dpy_, win_);
    ASSERT_TRUE(next_event(MapNotify).has_value());
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    // Xlib sets XKB up on the first key lookup and sends its choice of events without
    // waiting: a keymap change before that choice reaches the server is told to nobody.
    // Setting it up here, and waiting for it, keeps a borrowed keycode's symbol visible.
    (void)XKeysymToKeycode(dpy_, XK_a);
    XSync(dpy_, False);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  // The next event of `type`, keeping the keymap current; nothing within 5 s.
  std::optional<XEvent> next_event(int type) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type == type) return ev;
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return std::nullopt;
  }

  // The keysym and text the watching client reads for its next key press.
  std::pair<KeySym, std::string> next_key() {
    auto ev = next_event(KeyPress);
    if (!ev) return {NoSymbol, ""};
    char buf[16] = {};
    KeySym ks = NoSymbol;
    const int n = XLookupString(&ev->xkey, buf, sizeof buf - 1, &ks, nullptr);
    return {ks, std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0)};
  }

  testing::XvfbServer xvfb_{"1280x1024x24"};
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

TEST_F(XTestInput, MovesAndClicksLandOnTheMappedPixel) {
  auto synth = platform::make_input_synth();
  const InputBounds streamed{100, 100, 400, 300};
  ASSERT_TRUE(apply_input_event(*synth, Json::parse(R"({"t":"move","x":0.5,"y":0.25})"), streamed));
  Window root_ret, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 300);
  EXPECT_EQ(ry, 175);

  ASSERT_TRUE(apply_input_event(*synth, Json::parse(R"({"t":"down","x":0.25,"y":0.5,"b":2})"), streamed));
  ASSERT_TRUE(apply_input_event(*synth, Json::parse(R"({"t":"up","x":0.25,"y":0.5,"b":2})"), streamed));
  auto press = next_event(ButtonPress);
  ASSERT_TRUE(press.has_value());
  EXPECT_EQ(press->xbutton.button, 3U);
  EXPECT_EQ(press->xbutton.x_root, 200);
  EXPECT_EQ(press->xbutton.y_root, 250);
  ASSERT_TRUE(next_event(ButtonRelease).has_value());

  ASSERT_TRUE(apply_input_event(*synth, Json::parse(R"({"t":"wheel","dy":1})"), streamed));
  auto wheel = next_event(ButtonPress);
  ASSERT_TRUE(wheel.has_value());
  EXPECT_EQ(wheel->xbutton.button, 5U);  // scrolling down
}

TEST_F(XTestInput, NamedKeysAndTypedCharactersReachTheFocusedWindow) {
  auto synth = platform::make_input_synth();
  const InputBounds any{0, 0, 1280, 1024};
  auto key = [&](const char* event) { EXPECT_TRUE(apply_input_event(*synth, Json::parse(event), any)) << event; };

  key(R"({"t":"key","key":"Enter","code":"Enter","down":true})");
  key(R"({"t":"key","key":"Enter","code":"Enter","down":false})");
  EXPECT_EQ(next_key().first, static_cast<KeySym>(XK_Return));
  ASSERT_TRUE(next_event(KeyRelease).has_value());

  key(R"({"t":"key","key":"a","code":"KeyA","down":true})");
  EXPECT_EQ(next_key().second, "a");
  // A character on the shifted level gets Shift for itself alone.
  key(R"({"t":"key","key":"A","code":"KeyA","down":true})");
  auto shift = next_key();
  EXPECT_EQ(shift.first, static_cast<KeySym>(XK_Shift_L));
  EXPECT_EQ(next_key().second, "A");
  // A character no key produces is typed on a borrowed keycode.
  key(R"({"t":"key","key":"ğ","code":"BracketLeft","down":true})");
  EXPECT_EQ(next_key().first, static_cast<KeySym>(0x0100011F));
  key(R"({"t":"key","key":"b","code":"KeyB","down":true})");
  EXPECT_EQ(next_key().second, "b");
}

TEST_F(XTestInput, ReleasingTheSynthesiserReleasesTheKeysItHolds) {
  auto synth = platform::make_input_synth();
  ASSERT_TRUE(synth->key(platform::vk::kControl, true).ok());
  EXPECT_EQ(next_key().first, static_cast<KeySym>(XK_Control_L));
  synth.reset();
  auto release = next_event(KeyRelease);
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(XLookupKeysym(&release->xkey, 0), static_cast<KeySym>(XK_Control_L));
}

}  // namespace
}  // namespace quelbrin::host
