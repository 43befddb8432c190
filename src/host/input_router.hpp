#pragma once
// A session's input thread: it collapses queued pointer moves to the newest one and routes
// every event either straight to the synthesiser (mapped onto the streamed screen) or,
// while the input desktop is not the user's or injection keeps failing, unchanged through
// the secure-desktop worker's input pipe; straight again while no worker can be reached.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "host/input_bounds.hpp"
#include "host/input_queue.hpp"
#include "platform/desktop.hpp"
#include "platform/input.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin::host {

inline constexpr std::chrono::milliseconds kDesktopRecheck{250};
inline constexpr std::chrono::seconds kWorkerRequestInterval{2};
inline constexpr std::chrono::seconds kFallbackDuration{5};
inline constexpr std::uint32_t kFailuresForFallback = 3;
inline constexpr std::chrono::milliseconds kReattachInterval{300};

// The write end of the worker's input pipe.
class InputPipe {
 public:
  virtual ~InputPipe() = default;
  virtual Status write_all(std::string_view bytes) = 0;
};

// What the router needs of the host; every call runs on the input thread.
class InputHost {
 public:
  virtual ~InputHost() = default;
  virtual platform::DesktopState current_desktop_state() = 0;
  virtual bool attach_input_desktop() = 0;
  // Asks the service to start the secure-desktop worker and returns at once: the input
  // thread never waits for the service (events go on meanwhile, injected directly while no
  // worker takes them). An error when the last ask is still under way.
  virtual Status request_secure_worker() = 0;
  // One attempt: fails at once when no worker listens (or it serves another client).
  virtual Result<std::unique_ptr<InputPipe>> open_input_pipe() = 0;
};

// The host of this machine: the thread's desktop probe, the service command pipe and the
// worker's input pipe.
std::unique_ptr<InputHost> make_system_input_host();

class InputRouter {
 public:
  InputRouter(InputHost& host, Clock& clock);

  // Routes one event. An event for the pipe route goes to the synthesiser when no worker
  // can be reached; one lost in a broken pipe is dropped.
  void dispatch(platform::InputSynth& synth, const Json& event, SharedInputBounds& bounds);

  bool pipe_open() const { return pipe_ != nullptr; }
  bool fallback() const { return fallback_; }
  std::uint32_t failures() const { return failures_; }

 private:
  // False when no worker could be reached; true when the event went into its pipe (or was
  // lost there).
  bool send_to_pipe(const Json& event);
  // `counted`: the result feeds the failure count and the fallback.
  void inject(platform::InputSynth& synth, const Json& event, SharedInputBounds& bounds, bool counted);
  Clock::Duration since(Clock::SteadyTime then) const;

  InputHost& host_;
  Clock& clock_;
  std::unique_ptr<InputPipe> pipe_;
  Clock::SteadyTime last_desktop_check_;
  Clock::SteadyTime last_worker_request_;
  Clock::SteadyTime fallback_start_;
  Clock::SteadyTime last_desktop_attach_;
  std::uint32_t failures_ = 0;
  bool not_active_ = false;
  bool fallback_ = false;
};

// Blocks for the next event, then drains what is queued: of a run of queued "move" events
// only the newest reaches `deliver`; every other event is delivered in channel order.
// Returns when every sender is gone and the queue is empty, or when it has been discarded,
// which is looked at again right before every delivery.
void drain_input_channel(InputReceiver& events, const std::function<void(const Json&)>& deliver);

struct InputThreadParts {
  std::function<std::unique_ptr<InputHost>()> make_host = make_system_input_host;
  std::function<std::unique_ptr<platform::InputSynth>()> make_synth = platform::make_input_synth;
  Clock* clock = &real_clock();
};

// The body of "quelbrin-input": runs until its queue ends (every sender gone, or the
// session discarded it), then releases the synthesiser (and with it every key still held)
// and closes the pipe.
void run_input_thread(InputReceiver events, std::shared_ptr<SharedInputBounds> bounds,
                      const InputThreadParts& parts = {});

// Starts "quelbrin-input" on a new queue and gives the queue's sending end.
Result<InputSender> spawn_input_thread(std::shared_ptr<SharedInputBounds> bounds, InputThreadParts parts = {});

}  // namespace quelbrin::host
