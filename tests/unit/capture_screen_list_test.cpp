#include <gtest/gtest.h>

#include "capture/screen_list.hpp"
#include "capture/thumbnail.hpp"
#include "platform/fake/screen.hpp"

namespace quelbrin::capture {
namespace {

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}

std::string base64_decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = val(c);
    if (v < 0) break;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    const std::string s = c.in;
    EXPECT_EQ(base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), c.out);
  }
  const std::uint8_t high[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(Thumbnail, TriangleResample) {
  // Already at size: unchanged.
  std::vector<std::uint8_t> pic(200 * 120 * 4);
  for (std::size_t i = 0; i < pic.size(); ++i) pic[i] = std::uint8_t(i * 31);
  EXPECT_EQ(resize_triangle(pic, 200, 120, 200, 120), pic);
  // A 4 → 2 reduction over a 0/255 ramp: the window widens to two source pixels each side.
  const std::vector<std::uint8_t> row = {0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255};
  const auto out = resize_triangle(row, 4, 1, 2, 1);
  ASSERT_EQ(out.size(), 8u);
  // Output 0 centres on source 1.0: weights 0.75, 0.75, 0.25 over 0, 0, 255 (the tap left
  // of the picture is cut off); output 1 has 0.25, 0.75, 0.75 over 0, 255, 255.
  EXPECT_EQ(out[0], 36);
  EXPECT_EQ(out[4], 219);
  EXPECT_EQ(out[3], 255);
  EXPECT_EQ(out[7], 255);
}

struct Fixture {
  platform::fake::Screen screen;
  Fixture() {
    screen.monitor_list = {{-1280, 0, 1280, 1024, false}, {0, -200, 1920, 1080, true}, {1920, 0, 300, 100, false}};
  }
};

TEST(ScreenList, RecordsInEnumerationOrderWithThumbnails) {
  Fixture fx;
  auto list = list_screens(fx.screen);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 3u);
  const char* names[] = {"Ekran 1", "Ekran 2 (birincil)", "Ekran 3"};
  for (std::size_t i = 0; i < 3; ++i) {
    const ScreenInfo& s = (*list)[i];
    EXPECT_EQ(s.id, "screen:" + std::to_string(i));
    EXPECT_EQ(s.name, names[i]);
    EXPECT_EQ(s.index, i);
    EXPECT_EQ(s.primary, i == 1);
    ASSERT_TRUE(s.thumbnail.has_value());
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(s.thumbnail->rfind(prefix, 0), 0u);
    const std::string b64 = s.thumbnail->substr(prefix.size());
    EXPECT_EQ(b64.rfind("iVBORw0KGgo", 0), 0u);
    EXPECT_EQ(b64.size() % 4, 0u);
    // IHDR: 200 × 120, 8 bits, colour type 6, whatever the screen's aspect.
    const std::string png = base64_decode(b64);
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(be32(png, 16), 200u);
    EXPECT_EQ(be32(png, 20), 120u);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
  }
  EXPECT_EQ((*list)[0].left, -1280);
  EXPECT_EQ((*list)[1].top, -200);
  EXPECT_EQ((*list)[0].width, 1280u);
  EXPECT_EQ((*list)[0].height, 1024u);
}

TEST(ScreenList, AFailedGrabLeavesOnlyThatThumbnailOut) {
  Fixture fx;
  fx.screen.failing_grab_origins = {{0, -200}};
  auto list = list_screens(fx.screen);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE((*list)[0].thumbnail.has_value());
  EXPECT_FALSE((*list)[1].thumbnail.has_value());
  EXPECT_TRUE((*list)[2].thumbnail.has_value());
  const std::string without =
      "{\"height\":1080,\"id\":\"screen:1\",\"name\":\"Ekran 2 (birincil)\",\"primary\":true,"
      "\"thumbnail\":null,\"width\":1920}";
  EXPECT_EQ(json::compact(to_json((*list)[1])), without);
  const std::string with = "{\"height\":100,\"id\":\"screen:2\",\"name\":\"Ekran 3\",\"primary\":false,"
                           "\"thumbnail\":\"data:image/png;base64,iVBORw0KGgo";
  EXPECT_EQ(json::compact(to_json((*list)[2])).rfind(with, 0), 0u);
}

TEST(ScreenList, EnumerationErrors) {
  Fixture fx;
  fx.screen.monitors_error = "X ekranı açılamadı: :99";
  auto list = list_screens(fx.screen);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "ekran listesi: X ekranı açılamadı: :99");
  fx.screen.monitors_error.reset();
  fx.screen.monitor_list.clear();
  list = list_screens(fx.screen);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "ekran bulunamadı");
}

}  // namespace
}  // namespace quelbrin::capture
