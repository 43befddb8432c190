#pragma once
// The list of the machine's screens with a small picture of each, for the viewer's choice.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin::capture {

inline constexpr std::uint32_t kThumbnailWidth = 200;
inline constexpr std::uint32_t kThumbnailHeight = 120;

struct ScreenInfo {
  std::string id;                        // "screen:{index}"
  std::string name;                      // "Ekran {index+1}", primary: "Ekran {index+1} (birincil)"
  std::optional<std::string> thumbnail;  // "data:image/png;base64,..."; absent when it could not be made
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t index = 0;
  bool primary = false;
};

// Grabs every screen once (synchronously): a full-size copy, a resize and a PNG per screen,
// holding one full-size picture at a time. Errors: "ekran listesi: {}", "ekran bulunamadı".
Result<std::vector<ScreenInfo>> list_screens();
Result<std::vector<ScreenInfo>> list_screens(platform::Screen& screen);

// The form the viewer receives: height, id, name, primary, thumbnail (null when absent),
// width; left, top and index are not sent.
Json to_json(const ScreenInfo& screen);

}  // namespace quelbrin::capture
