#include "host/input_event.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace quelbrin::host {

namespace {

namespace vk = platform::vk;

struct NamedKey {
  std::string_view key;
  std::uint8_t vk;
};
struct CodedKey {
  std::string_view code;
  std::uint8_t vk;
};

// The two columns are separate on purpose: "Space" is a code and never a key value, and
// the bare modifier names are key values and never codes.
constexpr std::array<NamedKey, 30> kByKey{{
    {" ", vk::kSpace},       {"Enter", vk::kReturn},       {"Tab", vk::kTab},
    {"Backspace", vk::kBack}, {"Delete", vk::kDelete},      {"Escape", vk::kEscape},
    {"Home", vk::kHome},      {"End", vk::kEnd},            {"PageUp", vk::kPrior},
    {"PageDown", vk::kNext},  {"ArrowUp", vk::kUp},         {"ArrowDown", vk::kDown},
    {"ArrowLeft", vk::kLeft}, {"ArrowRight", vk::kRight},   {"Shift", vk::kShift},
    {"Control", vk::kControl}, {"Alt", vk::kMenu},          {"Meta", vk::kLWin},
    {"F1", 0x70},             {"F2", 0x71},                 {"F3", 0x72},
    {"F4", 0x73},             {"F5", 0x74},                 {"F6", 0x75},
    {"F7", 0x76},             {"F8", 0x77},                 {"F9", 0x78},
    {"F10", 0x79},            {"F11", 0x7A},                {"F12", 0x7B},
}};
constexpr std::array<CodedKey, 34> kByCode{{
    {"Space", vk::kSpace},       {"Enter", vk::kReturn},        {"Tab", vk::kTab},
    {"Backspace", vk::kBack},    {"Delete", vk::kDelete},       {"Escape", vk::kEscape},
    {"Home", vk::kHome},         {"End", vk::kEnd},             {"PageUp", vk::kPrior},
    {"PageDown", vk::kNext},     {"ArrowUp", vk::kUp},          {"ArrowDown", vk::kDown},
    {"ArrowLeft", vk::kLeft},    {"ArrowRight", vk::kRight},    {"ShiftLeft", vk::kShift},
    {"ShiftRight", vk::kShift},  {"ControlLeft", vk::kControl}, {"ControlRight", vk::kControl},
    {"AltLeft", vk::kMenu},      {"AltRight", vk::kMenu},       {"MetaLeft", vk::kLWin},
    {"MetaRight", vk::kLWin},    {"F1", 0x70},                  {"F2", 0x71},
    {"F3", 0x72},                {"F4", 0x73},                  {"F5", 0x74},
    {"F6", 0x75},                {"F7", 0x76},                  {"F8", 0x77},
    {"F9", 0x78},                {"F10", 0x79},                 {"F11", 0x7A},
    {"F12", 0x7B},
}};

std::int32_t saturate_i32(double v) {
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// A wheel delta of n notches; counts far beyond any real wheel saturate rather than wrap.
std::int32_t wheel_delta(std::int64_t notches, std::int32_t sign) {
  return saturate_i32(static_cast<double>(notches) * platform::kWheelNotch * sign);
}

// Exactly one code point of (valid) UTF-8: one lead byte, the rest continuation bytes.
bool is_one_character(std::string_view s) {
  if (s.empty()) return false;
  std::size_t leads = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++leads;
  }
  return leads == 1 && (static_cast<unsigned char>(s[0]) & 0xC0) != 0x80;
}

platform::MouseButton read_button(const Json& event) {
  const auto b = json::get_i64(event, "b");
  if (b == 1) return platform::MouseButton::Middle;
  if (b == 2) return platform::MouseButton::Right;
  return platform::MouseButton::Left;
}

}  // namespace

std::optional<std::uint8_t> map_key(std::string_view key, std::string_view code) {
  for (const auto& k : kByKey) {
    if (k.key == key) return k.vk;
  }
  for (const auto& c : kByCode) {
    if (c.code == code) return c.vk;
  }
  return std::nullopt;
}

std::int32_t map_axis(double fraction, std::int32_t origin, std::uint32_t extent) {
  const double f = fraction < 0.0 ? 0.0 : fraction > 1.0 ? 1.0 : fraction;
  return saturate_i32(std::round(static_cast<double>(origin) + f * static_cast<double>(extent)));
}

bool apply_input_event(platform::InputSynth& synth, const Json& event, const InputBounds& bounds) {
  if (!event.is_object()) return true;
  const std::string type = json::get_string(event, "t").value_or("");
  const double x = json::get_f64(event, "x").value_or(0.0);
  const double y = json::get_f64(event, "y").value_or(0.0);
  const std::int32_t px = map_axis(x, bounds.left, bounds.width);
  const std::int32_t py = map_axis(y, bounds.top, bounds.height);

  if (type == "move") return synth.move_to(px, py).ok();
  if (type == "down" || type == "up") {
    const bool moved = synth.move_to(px, py).ok();
    const bool pressed = synth.button(read_button(event), type == "down").ok();
    return moved && pressed;
  }
  if (type == "wheel") {
    const std::int64_t dy = json::get_i64(event, "dy").value_or(0);
    const std::int64_t dx = json::get_i64(event, "dx").value_or(0);
    bool ok = true;
    // The viewer's positive dy scrolls down, towards the user: the opposite of the wheel's sign.
    if (dy != 0) ok = synth.wheel_vertical(wheel_delta(dy, -1)).ok() && ok;
    if (dx != 0) ok = synth.wheel_horizontal(wheel_delta(dx, 1)).ok() && ok;
    return ok;
  }
  if (type == "key") {
    const std::string key = json::get_string(event, "key").value_or("");
    const std::string code = json::get_string(event, "code").value_or("");
    const bool down = json::get_bool(event, "down").value_or(false);
    if (auto v = map_key(key, code)) return synth.key(*v, down).ok();
    // The character the viewer's own layout and shift state produced; its release types nothing.
    if (down && is_one_character(key)) return synth.type_text(key).ok();
    return true;
  }
  if (type == "taskmgr") {
    bool ok = true;
    for (auto [k, down] : {std::pair{vk::kControl, true}, std::pair{vk::kShift, true}, std::pair{vk::kEscape, true},
                           std::pair{vk::kEscape, false}, std::pair{vk::kShift, false},
                           std::pair{vk::kControl, false}}) {
      ok = synth.key(k, down).ok() && ok;
    }
    return ok;
  }
  return true;
}

}  // namespace quelbrin::host
