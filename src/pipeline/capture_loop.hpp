#pragma once
// The body of a pipeline's capture thread: paces grabs by the frame rate, follows screen
// switches and the input desktop, turns to the secure-desktop worker when needed (and keeps
// grabbing itself while no worker can be reached), draws the cursor, scales to the stream
// size and hands frames to the encode side.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "pipeline/capture_device.hpp"
#include "pipeline/cells.hpp"
#include "pipeline/frame_queue.hpp"
#include "pipeline/host_link.hpp"
#include "pipeline/metrics.hpp"
#include "pipeline/notice.hpp"
#include "pipeline/stop_signal.hpp"
#include "util/background_request.hpp"
#include "util/clock.hpp"

namespace quelbrin::pipeline {

struct CaptureInputs {
  IndexCell screen_index;
  std::shared_ptr<FrameQueue> queue;
  StopReceiver stop;
  U32Cell auto_fps;
  std::optional<NoticeSender> notice;
  std::shared_ptr<StreamSizeCell> stream_size;
};

// Failures in a row at which the capturer is reopened, and at which the loop turns to the
// secure worker.
inline constexpr std::uint32_t kReopenAtFailures[] = {5, 15};
inline constexpr std::uint32_t kSecureAtFailures = 30;

class CaptureLoop {
 public:
  CaptureLoop(CaptureInputs in, Clock& clock, std::unique_ptr<CaptureDevice> device, std::shared_ptr<HostLink> host);
  // One iteration; false once the stop signal was seen.
  bool iteration();
  void run();

  bool secure() const { return secure_; }
  std::uint32_t failures() const { return failures_; }
  std::uint64_t frames() const { return frames_; }
  const StageMetrics& metrics() const { return metrics_; }
  Clock::SteadyTime deadline() const { return deadline_; }

 private:
  enum class Image { New, Secure, None, Retry, Stopped };

  std::uint32_t current_fps() const;
  void notify(Json notice) const;
  void close_pipe();
  void reopen_capturer();
  void count_secure_failure();
  Image secure_step(capture::CapturedFrame& out);
  // Secure mode while the worker's pipe cannot be had.
  Image without_worker(capture::CapturedFrame& out);
  Image grab_step(capture::CapturedFrame& out);
  bool retry_capturer(capture::CapturedFrame& out);

  CaptureInputs in_;
  Clock& clock_;
  std::unique_ptr<CaptureDevice> device_;
  std::shared_ptr<HostLink> host_;

  std::size_t screen_index_;
  Clock::SteadyTime deadline_;
  std::uint32_t fps_ = 0;
  Clock::SteadyTime last_poll_;
  Clock::SteadyTime last_request_;
  Clock::SteadyTime last_retry_;
  // No worker is asked for before this: the last one sent no frame in time.
  Clock::SteadyTime silent_backoff_until_{};
  DesktopState previous_state_ = DesktopState::Active;
  bool secure_ = false;
  // Secure mode came from capture failures while the desktop stayed active.
  bool secure_by_failures_ = false;
  std::unique_ptr<CapturePipe> pipe_;
  bool notified_on_ = false;
  std::uint32_t failures_ = 0;
  std::optional<capture::CapturedFrame> last_frame_;
  // Once per entry into secure mode without a worker: see `without_worker`.
  bool reopened_for_still_screen_ = false;
  bool last_frame_secure_ = false;
  std::uint64_t frames_ = 0;
  bool resolution_logged_ = false;
  StageMetrics metrics_;
  // Set by the helper when the service has answered (or given up). When the pipe was not
  // there right after the ask, the worker that answer may have started is looked for at once
  // rather than at the next ask, two seconds on.
  bool awaiting_answer_ = false;
  std::shared_ptr<std::atomic<bool>> service_answered_ = std::make_shared<std::atomic<bool>>(false);
  // The exchange with the service waits up to its reply bound; the capture thread does not.
  // Last, so it ends (waiting for an exchange under way) before what the exchange uses.
  BackgroundRequest worker_ask_;
};

}  // namespace quelbrin::pipeline
