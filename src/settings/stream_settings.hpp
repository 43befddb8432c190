#pragma once
// The process-wide stream cells: the user's stream preferences and the live figures of the
// stream. Capture and encode threads read the cells every frame, so each is one relaxed
// atomic word; no operation changes several cells as one step.
#include <atomic>
#include <cstdint>

namespace quelbrin {

enum class ImageQuality : std::uint32_t { Best = 0, Balanced = 1, Low = 2, Custom = 3 };
enum class EncoderPref : std::uint32_t { Auto = 0, H264 = 1, Vp8 = 2, Vp9 = 3, Av1 = 4, H265 = 5 };

// One settings cell. Readers may see a mix of old and new values across cells.
class SettingCell {
 public:
  constexpr explicit SettingCell(std::uint32_t initial) : v_(initial) {}
  std::uint32_t get() const { return v_.load(std::memory_order_relaxed); }
  void set(std::uint32_t v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> v_;
};

struct StreamSettings {
  SettingCell image_quality{1};           // ImageQuality
  SettingCell target_fps{40};             // the rate the stream aims at now
  SettingCell custom_bitrate_kbps{5000};  // kept within 2500..25000 by every writer
  SettingCell target_bitrate_kbps{5000};  // the bitrate the stream aims at now
  SettingCell encoder_pref{0};            // EncoderPref
  SettingCell preferred_fps{0};           // 0 = automatic, else 30, 40, 50 or 60
  SettingCell measured_fps{0};
  SettingCell measured_bitrate_kbps{0};
};

inline StreamSettings stream_settings;

}  // namespace quelbrin
