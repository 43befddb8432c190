#pragma once
// The secure-desktop worker's input pipe: one InputEvent JSON object a line, each injected
// on the input desktop onto the primary screen. One client is served at a time. Each client
// gets a synthesiser of its own, so whatever it pressed and left down is released when its
// connection ends; and a client that has sent no line for a while gives way to the next one
// that connects, so a silent or stuck client can never keep an agent's session out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/input_bounds.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "platform/pipe.hpp"
#include "platform/screen.hpp"
#include "util/clock.hpp"

namespace quelbrin::host {

// The longest line taken from a client; a longer one ends the connection.
inline constexpr std::size_t kMaxInputLineBytes = 64 * 1024;
// How long the served client must have sent no line before a newcomer takes its place.
inline constexpr std::chrono::seconds kIdleClientYields{5};

// The primary monitor's rectangle (each side at least 1); the whole first monitor when none
// is marked primary, 1 × 1 at the origin when the monitors cannot be read.
InputBounds primary_screen_bounds(platform::Screen& screen);

// Splits one client's bytes into lines and applies each as it completes. Empty lines and
// lines that are not one JSON value are skipped; every other value is injected (its result
// is not looked at).
class InputLineReader {
 public:
  InputLineReader(platform::InputSynth& synth, platform::DesktopProbe& desktop, std::function<InputBounds()> rectangle);

  // False once the connection must end: bytes that are not UTF-8, or a line longer than
  // kMaxInputLineBytes (logged; the line is dropped unread).
  bool feed(std::string_view bytes);
  // The stream ended: a last line without a line feed is applied.
  void finish();
  // Lines completed so far, applied or skipped.
  std::uint64_t lines() const { return lines_; }

 private:
  bool apply(std::string_view line);

  platform::InputSynth& synth_;
  platform::DesktopProbe& desktop_;
  std::function<InputBounds()> rectangle_;
  std::string pending_;
  std::uint64_t lines_ = 0;
};

struct InputServerParts {
  std::function<std::unique_ptr<platform::InputSynth>()> make_synth = platform::make_input_synth;
  // Null: the serving thread's own probe.
  platform::DesktopProbe* desktop = nullptr;
  std::function<InputBounds()> rectangle = [] { return primary_screen_bounds(platform::thread_screen()); };
  Clock* clock = &real_clock();
  // Asked between waits, which last at most `slice`.
  std::function<bool()> keep_going = [] { return true; };
  std::chrono::milliseconds slice{250};
};

// Serves `platform::kInputPipe` until `keep_going` says false.
void serve_input_pipe(const InputServerParts& parts);

// The body of "host-input": privileges, then the pipe until `keep_going` says false.
void run_input_pipe_server(const std::function<bool()>& keep_going);

}  // namespace quelbrin::host
