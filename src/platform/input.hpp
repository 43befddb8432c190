#pragma once
// The input synthesiser: absolute pointer moves, mouse buttons, wheel turns, keys given as
// Windows virtual-key codes (the viewer's protocol speaks them) and typed text. Every
// operation reports success or failure. One synthesiser belongs to one thread.
#include <cstdint>
#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace quelbrin::platform {

enum class MouseButton : std::uint8_t { Left, Middle, Right };

// Windows virtual-key codes of the keys the viewer can press by name.
namespace vk {
inline constexpr std::uint8_t kBack = 0x08;
inline constexpr std::uint8_t kTab = 0x09;
inline constexpr std::uint8_t kReturn = 0x0D;
inline constexpr std::uint8_t kShift = 0x10;
inline constexpr std::uint8_t kControl = 0x11;
inline constexpr std::uint8_t kMenu = 0x12;
inline constexpr std::uint8_t kEscape = 0x1B;
inline constexpr std::uint8_t kSpace = 0x20;
inline constexpr std::uint8_t kPrior = 0x21;
inline constexpr std::uint8_t kNext = 0x22;
inline constexpr std::uint8_t kEnd = 0x23;
inline constexpr std::uint8_t kHome = 0x24;
inline constexpr std::uint8_t kLeft = 0x25;
inline constexpr std::uint8_t kUp = 0x26;
inline constexpr std::uint8_t kRight = 0x27;
inline constexpr std::uint8_t kDown = 0x28;
inline constexpr std::uint8_t kDelete = 0x2E;
inline constexpr std::uint8_t kLWin = 0x5B;
inline constexpr std::uint8_t kF1 = 0x70;
inline constexpr std::uint8_t kF12 = 0x7B;
}  // namespace vk

// One wheel notch, in the Windows wheel-delta unit.
inline constexpr std::int32_t kWheelNotch = 120;

class InputSynth {
 public:
  // Releases every key (and button) that was pressed through it and not released since.
  virtual ~InputSynth() = default;
  // Desktop pixels: the origin is the top-left corner of the whole desktop.
  virtual Status move_to(std::int32_t x, std::int32_t y) = 0;
  virtual Status button(MouseButton b, bool down) = 0;
  // Positive is away from the user (scrolls up); one notch is kWheelNotch.
  virtual Status wheel_vertical(std::int32_t delta) = 0;
  // Positive scrolls right.
  virtual Status wheel_horizontal(std::int32_t delta) = 0;
  virtual Status key(std::uint8_t virtual_key, bool down) = 0;
  // UTF-8 text typed as Unicode characters, whatever the local keyboard layout.
  virtual Status type_text(std::string_view utf8) = 0;
};

// The synthesiser of the calling thread's display (XTest on an X connection of its own).
// Creation never fails: a display that is not reachable makes each operation fail, and the
// next operation tries to reach it again.
std::unique_ptr<InputSynth> make_input_synth();

// Asks for a higher scheduling priority for the calling thread; refused without notice
// where the process may not raise it.
void raise_thread_priority();

}  // namespace quelbrin::platform
