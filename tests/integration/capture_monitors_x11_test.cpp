// The monitor list, the screen list's thumbnails and the capturers on a real X server with
// two monitors of different sizes on one screen (Xorg on the dummy driver).
#include <png.h>

#include <cstring>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "capture/capturer.hpp"
#include "capture/screen_list.hpp"
#include "support/xorg_dummy_server.hpp"

// Last: Xlib's macros (None, Status, Bool) would rename names in the headers above.
#include <X11/Xlib.h>
#undef Status

namespace quelbrin::capture {
namespace {

// The screen is 3200 × 1080; below the right monitor lies a strip that no monitor shows.
const std::vector<testing::XorgDummyServer::Rect> kMonitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};

// Each monitor in its own colour, with its top-left quarter in a second one, so that a
// picture taken at the wrong origin or of the wrong size shows; the strip in a third.
constexpr std::uint32_t kLeft = 0xC81E32, kLeftCorner = 0xF0F0F0;
constexpr std::uint32_t kRight = 0x3246DC, kRightCorner = 0xE6D214;
constexpr std::uint32_t kOffMonitor = 0x28B43C;

std::uint32_t expected_at(std::size_t monitor, std::uint32_t x, std::uint32_t y) {
  const auto& m = kMonitors[monitor];
  const bool corner = x < m.width / 2 && y < m.height / 2;
  if (monitor == 0) return corner ? kLeftCorner : kLeft;
  return corner ? kRightCorner : kRight;
}

std::string base64_decode(std::string_view in) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (v < 0) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint32_t rgb(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
};

// A thumbnail's data URL decoded to its pixels; an empty picture when it is not a PNG.
Picture decode_thumbnail(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  Picture out;
  if (url.rfind(prefix, 0) != 0) return out;
  const std::string png = base64_decode(std::string_view(url).substr(prefix.size()));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return out;
  out = {image.width, image.height, std::move(pixels)};
  return out;
}

// Each channel within a small step of the other's: the thumbnail's filter blends only at
// the edges between colours, which the samples stay away from.
bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d < -2 || d > 2) return false;
  }
  return true;
}

class X11Monitors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xorg_.running()) << xorg_.error();
    dpy_ = XOpenDisplay(xorg_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
    fill(0, 0, 3200, 1080, kOffMonitor);
    for (std::size_t i = 0; i < kMonitors.size(); ++i) {
      const auto& m = kMonitors[i];
      fill(m.x, m.y, m.width, m.height, expected_at(i, m.width - 1, m.height - 1));
      fill(m.x, m.y, m.width / 2, m.height / 2, expected_at(i, 0, 0));
    }
    // The pointer (drawn into the server's picture by the dummy driver) out of the way.
    XWarpPointer(dpy_, 0, DefaultRootWindow(dpy_), 0, 0, 0, 0, 3199, 1079);
    XSync(dpy_, False);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  void fill(int x, int y, unsigned w, unsigned h, std::uint32_t rgb) {
    XSetForeground(dpy_, DefaultGC(dpy_, 0), rgb);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), DefaultGC(dpy_, 0), x, y, w, h);
  }

  testing::XorgDummyServer xorg_{kMonitors};
  Display* dpy_ = nullptr;
};

TEST_F(X11Monitors, BothMonitorsAreListedWithTheirGeometryAndCapturedAtTheirOrigin) {
  auto monitors = display_enumerate();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& want = kMonitors[i];
    EXPECT_EQ((*monitors)[i], (platform::Monitor{want.x, want.y, want.width, want.height, (*monitors)[i].primary}))
        << "monitor " << i;
  }

  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("monitor " + std::to_string(i));
    const auto& m = kMonitors[i];
    Capturer c = open_capturer(i);
    ASSERT_EQ(c.kind(), Capturer::Kind::Duplication);
    GrabResult r = grab_frame(c);
    ASSERT_EQ(r.kind, GrabResult::Kind::Frame) << r.error;
    ASSERT_EQ(r.frame.width, m.width);
    ASSERT_EQ(r.frame.height, m.height);
    ASSERT_TRUE(r.frame.well_formed());
    auto at = [&](std::uint32_t x, std::uint32_t y) {
      std::uint32_t v;
      std::memcpy(&v, r.frame.data.data() + (std::size_t{y} * m.width + x) * 4, 4);
      return v & 0xFFFFFFu;
    };
    // The corners of the frame and of the quarter, to the pixel.
    for (auto [x, y] : {std::pair{0u, 0u}, {m.width / 2 - 1, m.height / 2 - 1}, {m.width / 2, m.height / 2},
                        {m.width / 2, 0u}, {0u, m.height / 2}, {m.width - 1, m.height - 1}}) {
      EXPECT_EQ(at(x, y), expected_at(i, x, y)) << x << "," << y;
    }
  }
}

TEST_F(X11Monitors, EachThumbnailShowsItsOwnMonitor) {
  auto list = list_screens();
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("screen " + std::to_string(i));
    const ScreenInfo& s = (*list)[i];
    const auto& m = kMonitors[i];
    EXPECT_EQ(s.id, "screen:" + std::to_string(i));
    EXPECT_EQ(s.name, "Ekran " + std::to_string(i + 1) + (s.primary ? " (birincil)" : ""));
    EXPECT_EQ(s.index, i);
    EXPECT_EQ((std::tuple{s.left, s.top, s.width, s.height}), (std::tuple{m.x, m.y, m.width, m.height}));
    ASSERT_TRUE(s.thumbnail.has_value());
    const Picture thumb = decode_thumbnail(*s.thumbnail);
    ASSERT_EQ(thumb.width, kThumbnailWidth);
    ASSERT_EQ(thumb.height, kThumbnailHeight);
    // Inside each quarter, away from the edges between them; and the rows and columns at the
    // thumbnail's border, which show the strip off the monitors when the grab is too large.
    for (auto [x, y] : {std::pair{10u, 10u}, {90u, 50u}, {110u, 50u}, {90u, 70u}, {150u, 90u}, {199u, 119u},
                        {100u, 119u}, {199u, 60u}, {0u, 119u}}) {
      const std::uint32_t want = expected_at(i, x * m.width / kThumbnailWidth, y * m.height / kThumbnailHeight);
      EXPECT_TRUE(near(thumb.rgb(x, y), want)) << x << "," << y << ": " << std::hex << thumb.rgb(x, y) << " for "
                                               << want;
    }
  }
}

}  // namespace
}  // namespace quelbrin::capture
