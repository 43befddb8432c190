#pragma once
// What the capture loop needs of the host side: the state of the input desktop, the
// request that starts the secure-desktop worker, and the worker's capture pipe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "capture/frame.hpp"
#include "platform/desktop.hpp"
#include "pipeline/stop_signal.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quelbrin::pipeline {

using platform::DesktopState;
using platform::desktop_state_name;

// The read end of the worker's capture pipe.
class CapturePipe {
 public:
  virtual ~CapturePipe() = default;
  // Reads what has arrived into `buf`, waiting at most `timeout`: 0 bytes when nothing came
  // in time, an error when the pipe broke or ended.
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) = 0;
};

class HostLink {
 public:
  virtual ~HostLink() = default;
  virtual DesktopState current_desktop_state() = 0;
  // Asks the service to start the secure-desktop worker; blocks for that short exchange.
  virtual Status request_secure_worker() = 0;
  virtual Result<std::unique_ptr<CapturePipe>> open_capture_pipe() = 0;
};

std::shared_ptr<HostLink> make_system_host_link();

// Frame limits of the capture pipe.
inline constexpr std::uint32_t kPipeMaxWidth = 7680;
inline constexpr std::uint32_t kPipeMaxHeight = 4320;
inline constexpr std::uint64_t kPipeMaxPixels = 32'000'000;
// How long one pipe read may wait before the stop signal is looked at again.
inline constexpr std::chrono::milliseconds kPipeReadSlice{200};
// How long a whole frame may take to arrive. A worker that took the pipe and sends nothing
// (one that cannot open its display, say) would otherwise hold the video still for good.
inline constexpr std::chrono::seconds kPipeFrameWait{3};

// Reads one frame: u32 LE width, u32 LE height, then width x height x 4 BGRA bytes. Reads
// wait in slices and give up once `stop` is raised, or with `pipe_frame_timeout_text` once
// the frame has not come whole within `wait` on `clock`, so a silent worker holds the
// capture thread (and with it the pipeline's stop) for a bounded time only.
Result<capture::CapturedFrame> read_pipe_frame(CapturePipe& pipe, const StopReceiver& stop, Clock& clock = real_clock(),
                                               Clock::Duration wait = kPipeFrameWait);
std::string pipe_frame_timeout_text(Clock::Duration wait);

}  // namespace quelbrin::pipeline
