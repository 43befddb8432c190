// stream-prefs.json as read at start-up, and the mapping of what it holds onto the stream
// settings. A file the agent writes itself always reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/stream_prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelbrin;
  auto prefs = parse_persisted_prefs(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!prefs) return 0;
  const std::uint32_t quality = image_quality_from_word(prefs->image_quality);
  const std::uint32_t custom = clamp_custom_bitrate(prefs->custom_bitrate_kbps);
  const std::uint32_t encoder = encoder_pref_from_word(prefs->encoder);
  const std::uint32_t fps = round_preferred_fps(prefs->preferred_fps);
  (void)bitrate_bounds(quality, custom);
  if (!parse_persisted_prefs(persisted_prefs_text(quality, fps, custom, encoder))) std::abort();
  return 0;
}
