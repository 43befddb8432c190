#pragma once
// The stream preferences kept in stream-prefs.json in the settings folder, and the window's
// stream commands over the process-wide cells.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/stream_settings.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin {

inline constexpr std::uint32_t kMinCustomBitrateKbps = 2500;
inline constexpr std::uint32_t kMaxCustomBitrateKbps = 25000;
inline constexpr const char* kStreamPrefsFile = "stream-prefs.json";

// stream-prefs.json as stored: every field is required, of its exact kind; the words are
// taken as they are (the load maps unknown ones to the defaults).
struct PersistedPrefs {
  std::string image_quality;
  std::uint32_t preferred_fps = 0;
  std::uint32_t custom_bitrate_kbps = 0;
  std::string encoder;
};
Result<PersistedPrefs> parse_persisted_prefs(std::string_view text);

// The settings folder for saves; set once by the load.
class PrefsDir {
 public:
  // False (and nothing changed) when it was set already.
  bool set_once(const std::filesystem::path& dir);
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> dir_;
};

inline PrefsDir prefs_dir;
// Serialises saves, from reading the cells to the end of the file write.
inline std::mutex prefs_save_lock;

// Words of the file and of the window.
std::string_view image_quality_word(std::uint32_t value);
std::string_view encoder_pref_word(std::uint32_t value);
// Exact, case-sensitive; every word outside the tables gives balanced / auto.
std::uint32_t image_quality_from_word(std::string_view word);
std::uint32_t encoder_pref_from_word(std::string_view word);

// A stored fixed frame rate rounded to the rates the pipeline runs at (0 stays 0).
std::uint32_t round_preferred_fps(std::uint32_t fps);
std::uint32_t clamp_custom_bitrate(std::uint32_t kbps);

// A session's start bitrate and the bounds its bitrate stays within, in bit/s, for an image
// quality (unknown values count as balanced).
struct BitrateBounds {
  std::uint32_t start = 0;
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
};
BitrateBounds bitrate_bounds(std::uint32_t image_quality, std::uint32_t custom_kbps);

// The least a session sends when its link carries less than the image quality's lower
// bound: below it a 1080p desktop comes out too coarse to read, or too rarely to follow.
inline constexpr std::uint32_t kLinkFloorBps = 400'000;

// Sets prefs_dir (once) and loads stream-prefs.json from `config_dir` into the cells. A
// missing or unreadable file is silent; an invalid one is logged and changes nothing.
void load_stream_prefs(const std::filesystem::path& config_dir);

// Writes the current preferences to stream-prefs.json; does nothing before the load set
// prefs_dir. A failure is logged; the cells keep their values.
void save_stream_prefs();

// The file text for the given values, in the file's pretty layout.
std::string persisted_prefs_text(std::uint32_t image_quality, std::uint32_t preferred_fps,
                                 std::uint32_t custom_bitrate_kbps, std::uint32_t encoder_pref);

struct StreamStats {
  std::uint32_t preferred_fps = 0;
  bool auto_fps = true;
  std::uint32_t target_fps = 0;
  std::uint32_t measured_fps = 0;
  std::uint32_t target_bitrate_kbps = 0;
  std::uint32_t measured_bitrate_kbps = 0;
  std::string image_quality;
  std::uint32_t custom_bitrate_kbps = 0;
  std::string encoder;
};

StreamStats stream_stats_snapshot();
OrderedJson stream_stats_json(const StreamStats& stats);
std::string serialize_stream_stats(const StreamStats& stats);
// The answer of get_stream_stats and get_display_prefs.
OrderedJson respond_stream_stats();

// The window command set_encoder_pref {pref}: stores the preference, saves, and gives the
// canonical word of the stored value. A missing or non-string pref changes nothing.
Result<std::string> set_encoder_pref(const Json& args);

}  // namespace quelbrin
