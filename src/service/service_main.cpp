#include "service/service_main.hpp"

#include <memory>

#include <fmt/format.h>

#include "core/entry_points.hpp"
#include "platform/system.hpp"
#include "service/command_pipe_server.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace quelbrin {

namespace service {

void StopSignal::raise() {
  {
    std::lock_guard lk(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

void StopSignal::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return raised_; });
}

bool StopSignal::raised() const {
  std::lock_guard lk(mu_);
  return raised_;
}

std::uint32_t service_control_handler(std::uint32_t control, StopSignal& stop) {
  using platform::ServiceControl;
  switch (static_cast<ServiceControl>(control)) {
    case ServiceControl::Stop:
    case ServiceControl::Shutdown:
      stop.raise();
      return platform::kNoError;
    case ServiceControl::Interrogate:
      return platform::kNoError;
    default:
      return platform::kCallNotImplemented;
  }
}

void run_service(platform::ServiceHost& host, WorkerControl& control, const std::function<void()>& start_threads) {
  auto stop = std::make_shared<StopSignal>();
  Status started = host.register_control_handler(
      [stop](std::uint32_t code) { return service_control_handler(code, *stop); });
  if (!started) started = make_error(fmt::format("control handler: {}", started.error()));
  if (started) started = host.report_running();
  if (!started) {
    log::error(log::target::kService, "run_service hatası: {}", started.error());
    return;
  }
  log::info(log::target::kService, "Quelbrin servisi çalışıyor");
  start_threads();
  stop->wait();
  control.state().wanted.exchange(false);
  control.terminate();
  (void)host.report_stopped();
}

}  // namespace service

void run_service() {
  // Never destroyed: the service threads still use it while the process ends.
  static auto* state = new service::SecureWorkerState;
  static auto* control = new service::WorkerControl(
      *state, service::WorkerDeps{platform::system_console_sessions(), platform::system_session_processes(),
                                  [] { return platform::current_executable(); }, {}});
  service::run_service(platform::system_service_host(), *control, [] {
    // Both threads live as long as the process; a fault in one ends only that one.
    auto pipe = spawn_thread("service-cmd", [] {
      service::run_command_pipe_server(*control, platform::system_console_sessions(), real_clock(),
                                       [] { return true; });
    });
    if (!pipe) log::error(log::target::kService, "komut pipe thread: {}", pipe.error());
    auto watch = spawn_thread("session-watch", [] {
      for (;;) {
        real_clock().sleep_blocking(std::chrono::seconds(1));
        control->watch_pass();
      }
    });
    if (!watch) log::error(log::target::kService, "session_watch thread: {}", watch.error());
  });
}

}  // namespace quelbrin
