#pragma once
// The service's hold on the secure-desktop worker: launching it into the console session,
// ending it, reporting on it, and the session watch that keeps it running while wanted.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/console_session.hpp"
#include "service/service_command.hpp"
#include "util/result.hpp"

namespace quelbrin::service {

// Shared by the command pipe thread, the session watch and the service main: independent
// atomic cells; what launches and ends the worker is serialised by `WorkerControl`.
struct SecureWorkerState {
  std::atomic<std::uint32_t> worker_pid{0};
  std::atomic<bool> wanted{false};
  std::atomic<std::uint32_t> worker_fps{kDefaultWorkerFps};
  std::atomic<std::uint32_t> launch_session{platform::kNoConsoleSession};
};

struct WorkerDeps {
  platform::ConsoleSessions& sessions;
  platform::SessionProcesses& processes;
  std::function<Result<std::filesystem::path>()> executable;
  // The secure attention sequence sent as the service.
  std::function<Status()> send_sas;
};

class WorkerControl {
 public:
  WorkerControl(SecureWorkerState& state, WorkerDeps deps) : state_(state), deps_(std::move(deps)) {}

  // The recorded worker exists and runs.
  bool worker_alive();
  // Not forced: nothing when the recorded worker runs. Forced: the old one is ended first.
  // Launches, ends and the watch's pass run one at a time: two at once could start two
  // workers, lose one's pid, and let the later worker unlink the earlier one's pipes.
  Status launch(bool force);
  void terminate();
  // One pass of the session watch (the once-a-second check, without its sleep).
  void watch_pass();
  // The reply line (without its line feed) for one request's bytes.
  std::string serve(std::string_view raw_request);

  SecureWorkerState& state() { return state_; }

 private:
  std::string run(const ServiceCommand& command);
  Status launch_locked(bool force);
  void terminate_locked();

  SecureWorkerState& state_;
  WorkerDeps deps_;
  std::mutex launch_mu_;
};

// The SAS routine of this platform: X11 has no secure attention sequence, so it always
// takes its failure path.
Status send_sas_as_service();

}  // namespace quelbrin::service
