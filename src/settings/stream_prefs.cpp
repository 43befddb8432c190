#include "settings/stream_prefs.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/command_args.hpp"
#include "core/whole_file.hpp"
#include "util/log.hpp"

namespace quelbrin {

namespace {

constexpr const char* kTarget = log::target::kStreamPrefs;

Result<std::string> string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return make_error(fmt::format("missing field `{}`", key));
  if (!it->is_string())
    return make_error(fmt::format("invalid type for `{}`: {}, expected a string", key, it->type_name()));
  return it->get<std::string>();
}

Result<std::uint32_t> u32_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return make_error(fmt::format("missing field `{}`", key));
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return make_error(fmt::format("invalid value for `{}`: {} does not fit an unsigned 32-bit integer", key, v));
  }
  if (it->is_number_integer()) {
    return make_error(
        fmt::format("invalid value for `{}`: {}, expected an unsigned 32-bit integer", key, it->get<std::int64_t>()));
  }
  return make_error(
      fmt::format("invalid type for `{}`: {}, expected an unsigned 32-bit integer", key, it->type_name()));
}


std::uint32_t start_bitrate_kbps(std::uint32_t quality, std::uint32_t custom_kbps) {
  switch (static_cast<ImageQuality>(quality)) {
    case ImageQuality::Best:
      return 12000;
    case ImageQuality::Low:
      return 3000;
    case ImageQuality::Custom:
      return custom_kbps;
    case ImageQuality::Balanced:
      break;
  }
  return 6000;
}

}  // namespace

Result<PersistedPrefs> parse_persisted_prefs(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  const Json& obj = *parsed;
  if (!obj.is_object()) return make_error(fmt::format("invalid type: {}, expected an object", obj.type_name()));
  PersistedPrefs p;
  auto quality = string_member(obj, "imageQuality");
  if (!quality) return std::move(quality).take_error();
  auto fps = u32_member(obj, "preferredFps");
  if (!fps) return std::move(fps).take_error();
  auto kbps = u32_member(obj, "customBitrateKbps");
  if (!kbps) return std::move(kbps).take_error();
  auto encoder = string_member(obj, "encoder");
  if (!encoder) return std::move(encoder).take_error();
  p.image_quality = std::move(*quality);
  p.preferred_fps = *fps;
  p.custom_bitrate_kbps = *kbps;
  p.encoder = std::move(*encoder);
  return p;
}

bool PrefsDir::set_once(const std::filesystem::path& dir) {
  std::lock_guard lk(mu_);
  if (dir_) return false;
  dir_ = dir;
  return true;
}

std::optional<std::filesystem::path> PrefsDir::get() const {
  std::lock_guard lk(mu_);
  return dir_;
}

std::string_view image_quality_word(std::uint32_t value) {
  switch (value) {
    case 0:
      return "best";
    case 2:
      return "low";
    case 3:
      return "custom";
    default:
      return "balanced";
  }
}

std::string_view encoder_pref_word(std::uint32_t value) {
  switch (value) {
    case 1:
      return "h264";
    case 2:
      return "vp8";
    case 3:
      return "vp9";
    case 4:
      return "av1";
    case 5:
      return "h265";
    default:
      return "auto";
  }
}

std::uint32_t image_quality_from_word(std::string_view word) {
  if (word == "best") return 0;
  if (word == "low") return 2;
  if (word == "custom") return 3;
  return 1;
}

std::uint32_t encoder_pref_from_word(std::string_view word) {
  if (word == "h264") return 1;
  if (word == "vp8") return 2;
  if (word == "vp9") return 3;
  if (word == "av1") return 4;
  if (word == "h265" || word == "hevc") return 5;
  return 0;
}

std::uint32_t round_preferred_fps(std::uint32_t fps) {
  if (fps == 0) return 0;
  if (fps < 35) return 30;
  if (fps < 45) return 40;
  if (fps < 55) return 50;
  return 60;
}

std::uint32_t clamp_custom_bitrate(std::uint32_t kbps) {
  return std::clamp(kbps, kMinCustomBitrateKbps, kMaxCustomBitrateKbps);
}

BitrateBounds bitrate_bounds(std::uint32_t image_quality, std::uint32_t custom_kbps) {
  switch (static_cast<ImageQuality>(image_quality)) {
    case ImageQuality::Best:
      return {12'000'000, 5'000'000, 20'000'000};
    case ImageQuality::Low:
      return {3'000'000, 2'500'000, 4'500'000};
    case ImageQuality::Custom: {
      const std::uint32_t k = clamp_custom_bitrate(custom_kbps);
      const std::uint32_t start = k * 1000;
      const std::uint32_t lower = std::max(k * 800, 2'500'000u);
      const std::uint32_t upper = std::max(std::min(k * 1200, 25'000'000u), start);
      return {start, lower, upper};
    }
    case ImageQuality::Balanced:
    default:
      return {6'000'000, 2'500'000, 10'000'000};
  }
}

void load_stream_prefs(const std::filesystem::path& config_dir) {
  prefs_dir.set_once(config_dir);
  auto text = files::read_utf8_file(config_dir / kStreamPrefsFile);
  if (!text) return;
  auto prefs = parse_persisted_prefs(*text);
  if (!prefs) {
    log::warn(kTarget, "stream-prefs okunamadı: {}", prefs.error());
    return;
  }
  auto& s = stream_settings;
  const std::uint32_t quality = image_quality_from_word(prefs->image_quality);
  const std::uint32_t custom = clamp_custom_bitrate(prefs->custom_bitrate_kbps);
  s.image_quality.set(quality);
  s.custom_bitrate_kbps.set(custom);
  s.encoder_pref.set(encoder_pref_from_word(prefs->encoder));
  const std::uint32_t fps = round_preferred_fps(prefs->preferred_fps);
  s.preferred_fps.set(fps);
  if (fps != 0) s.target_fps.set(fps);
  s.target_bitrate_kbps.set(start_bitrate_kbps(quality, custom));
  log::info(kTarget, "stream prefs yüklendi: quality={} fps={} bitrate={}kbps encoder={}", prefs->image_quality,
            prefs->preferred_fps, prefs->custom_bitrate_kbps, prefs->encoder);
}

std::string persisted_prefs_text(std::uint32_t image_quality, std::uint32_t preferred_fps,
                                 std::uint32_t custom_bitrate_kbps, std::uint32_t encoder_pref) {
  return fmt::format(
      "{{\n  \"imageQuality\": \"{}\",\n  \"preferredFps\": {},\n  \"customBitrateKbps\": {},\n  \"encoder\": "
      "\"{}\"\n}}",
      image_quality_word(image_quality), preferred_fps, custom_bitrate_kbps, encoder_pref_word(encoder_pref));
}

void save_stream_prefs() {
  auto dir = prefs_dir.get();
  if (!dir) return;
  std::lock_guard lk(prefs_save_lock);
  const auto& s = stream_settings;
  const std::string text = persisted_prefs_text(s.image_quality.get(), s.preferred_fps.get(),
                                                s.custom_bitrate_kbps.get(), s.encoder_pref.get());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // A folder that could not be made shows up as the write's own error below.
  auto written = files::replace_file(*dir / kStreamPrefsFile, text, 0666);
  if (!written) log::warn(kTarget, "stream-prefs yazılamadı: {}", written.error());
}

StreamStats stream_stats_snapshot() {
  const auto& s = stream_settings;
  StreamStats out;
  out.preferred_fps = s.preferred_fps.get();
  out.auto_fps = out.preferred_fps == 0;
  out.target_fps = s.target_fps.get();
  out.measured_fps = s.measured_fps.get();
  out.target_bitrate_kbps = s.target_bitrate_kbps.get();
  out.measured_bitrate_kbps = s.measured_bitrate_kbps.get();
  out.image_quality = std::string(image_quality_word(s.image_quality.get()));
  out.custom_bitrate_kbps = s.custom_bitrate_kbps.get();
  out.encoder = std::string(encoder_pref_word(s.encoder_pref.get()));
  return out;
}

OrderedJson stream_stats_json(const StreamStats& stats) {
  OrderedJson j = OrderedJson::object();
  j["preferredFps"] = stats.preferred_fps;
  j["autoFps"] = stats.auto_fps;
  j["targetFps"] = stats.target_fps;
  j["measuredFps"] = stats.measured_fps;
  j["targetBitrateKbps"] = stats.target_bitrate_kbps;
  j["measuredBitrateKbps"] = stats.measured_bitrate_kbps;
  j["imageQuality"] = stats.image_quality;
  j["customBitrateKbps"] = stats.custom_bitrate_kbps;
  j["encoder"] = stats.encoder;
  return j;
}

std::string serialize_stream_stats(const StreamStats& stats) { return json::compact(stream_stats_json(stats)); }

OrderedJson respond_stream_stats() { return stream_stats_json(stream_stats_snapshot()); }

Result<std::string> set_encoder_pref(const Json& args) {
  auto pref = command_args::required_string(args, "set_encoder_pref", "pref");
  if (!pref) return std::move(pref).take_error();
  stream_settings.encoder_pref.set(encoder_pref_from_word(*pref));
  save_stream_prefs();
  return std::string(encoder_pref_word(stream_settings.encoder_pref.get()));
}

}  // namespace quelbrin
