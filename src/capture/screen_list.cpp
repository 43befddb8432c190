#include "capture/screen_list.hpp"

#include <fmt/format.h>

#include "capture/thumbnail.hpp"

namespace quelbrin::capture {
namespace {

std::optional<std::string> thumbnail_of(platform::Screen& screen, const platform::Monitor& m) {
  if (m.width == 0 || m.height == 0) return std::nullopt;
  std::optional<std::string> url;
  {
    // The full-size copy lives only inside this block.
    std::vector<std::uint8_t> full(std::size_t{m.width} * m.height * 4);
    if (!screen.grab_rect(m.x, m.y, m.width, m.height, full).ok()) return std::nullopt;
    std::vector<std::uint8_t> small = resize_triangle(full, m.width, m.height, kThumbnailWidth, kThumbnailHeight);
    full = {};
    if (small.size() != std::size_t{kThumbnailWidth} * kThumbnailHeight * 4) return std::nullopt;
    // Channels are resampled independently, so swapping B and R after the resize gives the
    // same picture as before it, on 24,000 pixels instead of millions.
    for (std::size_t i = 0; i < small.size(); i += 4) std::swap(small[i], small[i + 2]);
    auto png = encode_png_rgba(small, kThumbnailWidth, kThumbnailHeight);
    if (!png.ok()) return std::nullopt;
    url = "data:image/png;base64," + base64_encode(*png);
  }
  return url;
}

}  // namespace

Result<std::vector<ScreenInfo>> list_screens(platform::Screen& screen) {
  auto monitors = screen.monitors();
  if (!monitors.ok()) return make_error(fmt::format("ekran listesi: {}", monitors.error()));
  if (monitors->empty()) return make_error("ekran bulunamadı");
  std::vector<ScreenInfo> out;
  out.reserve(monitors->size());
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const platform::Monitor& m = (*monitors)[i];
    ScreenInfo info;
    info.id = fmt::format("screen:{}", i);
    info.name = m.primary ? fmt::format("Ekran {} (birincil)", i + 1) : fmt::format("Ekran {}", i + 1);
    info.thumbnail = thumbnail_of(screen, m);
    info.left = m.x;
    info.top = m.y;
    info.width = m.width;
    info.height = m.height;
    info.index = i;
    info.primary = m.primary;
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<ScreenInfo>> list_screens() { return list_screens(platform::thread_screen()); }

Json to_json(const ScreenInfo& s) {
  Json j = Json::object();
  j["height"] = s.height;
  j["id"] = s.id;
  j["name"] = s.name;
  j["primary"] = s.primary;
  j["thumbnail"] = s.thumbnail ? Json(*s.thumbnail) : Json(nullptr);
  j["width"] = s.width;
  return j;
}

}  // namespace quelbrin::capture
