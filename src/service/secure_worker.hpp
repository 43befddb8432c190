#pragma once
// The secure-desktop worker: captures whatever desktop receives input and writes finished
// frames (cursor drawn, at stream size) into the capture pipe, one reader at a time.
//
// Wire unit on the pipe: width and height as u32 little-endian, then width × height × 4
// BGRA bytes, rows top-down, no padding; frames follow each other with nothing between.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capturer.hpp"
#include "capture/frame.hpp"
#include "capture/scale.hpp"
#include "platform/desktop.hpp"
#include "platform/pipe.hpp"
#include "platform/screen.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quelbrin::service {

inline constexpr std::uint32_t kMinFps = 40;
// A larger rate only burns the pipe: the reader never asks for more than 60.
inline constexpr std::uint32_t kMaxFps = 60;
// While no reader is connected the display is still probed this often, so that a server
// that went away is noticed without one.
inline constexpr std::chrono::milliseconds kIdleCheck{250};

struct WorkerOptions {
  std::uint32_t fps = kMinFps;
  std::uint64_t screen = 0;
};

// Unsigned decimal: an optional "+", then digits only, at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
// "--fps N" and "--screen N" anywhere in the arguments (the first occurrence counts).
WorkerOptions parse_worker_options(const std::vector<std::string>& args);
std::chrono::microseconds tick_interval(std::uint32_t fps);

std::array<std::uint8_t, 8> encode_pipe_header(std::uint32_t width, std::uint32_t height);

// A plain copy of a desktop rectangle (the cursor is not in it).
Result<capture::CapturedFrame> gdi_grab_desktop(platform::Screen& screen, std::int32_t left, std::int32_t top,
                                                std::uint32_t width, std::uint32_t height);

// Where one connection's frames go.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Writes the header and every pixel byte, or fails.
  virtual Status write_frame(const capture::CapturedFrame& frame) = 0;
};

// Writes frames into one reader's capture pipe.
class PipeFrameSink final : public FrameSink {
 public:
  explicit PipeFrameSink(platform::Pipe& pipe) : pipe_(pipe) {}
  Status write_frame(const capture::CapturedFrame& frame) override;

 private:
  platform::Pipe& pipe_;
};

class CapturePipeServer {
 public:
  enum class TickOutcome { Sent, NothingToSend, ReaderLost };

  CapturePipeServer(WorkerOptions options, platform::Screen& screen, platform::DesktopProbe& desktop, Clock& clock);

  // A new reader: no last frame, the target size not fixed yet.
  void begin_connection();
  // One capture-and-send step (without pacing).
  TickOutcome tick(FrameSink& sink);
  // Pacing after a tick that started at `t0`.
  void pace(Clock::SteadyTime t0);
  // The pipe loop: create an instance, wait for a reader, tick until it is lost, repeat;
  // until `keep_going` says false, which it is asked between ticks and while no reader is
  // there at least every `kIdleCheck`.
  void serve(const std::function<bool()>& keep_going);

  std::optional<capture::StreamSize> target() const { return target_; }
  platform::DesktopState previous_state() const { return previous_state_; }

 private:
  std::optional<capture::CapturedFrame> grab(platform::DesktopState state);
  std::optional<capture::CapturedFrame> gdi_grab_screen();
  void lose_reader();

  WorkerOptions options_;
  platform::Screen& screen_;
  platform::DesktopProbe& desktop_;
  Clock& clock_;
  std::chrono::microseconds interval_;
  platform::DesktopState previous_state_ = platform::DesktopState::Unknown;
  std::optional<capture::Capturer> capturer_;
  std::optional<capture::CapturedFrame> last_frame_;
  std::optional<capture::StreamSize> target_;
};

}  // namespace quelbrin::service
