#include "service/worker_control.hpp"

#include <string>
#include <vector>

#include "util/log.hpp"

namespace quelbrin::service {

namespace {
constexpr const char* kLog = log::target::kService;
}

bool WorkerControl::worker_alive() {
  const std::uint32_t pid = state_.worker_pid.load();
  return pid != 0 && deps_.processes.alive(pid);
}

void WorkerControl::terminate() {
  std::lock_guard lk(launch_mu_);
  terminate_locked();
}

void WorkerControl::terminate_locked() {
  const std::uint32_t pid = state_.worker_pid.exchange(0);
  if (pid == 0) return;
  if (!deps_.processes.terminate(pid)) return;
  log::info(kLog, "--server sonlandırıldı: pid={}", pid);
}

Status WorkerControl::launch(bool force) {
  std::lock_guard lk(launch_mu_);
  return launch_locked(force);
}

Status WorkerControl::launch_locked(bool force) {
  if (force) {
    terminate_locked();
  } else if (worker_alive()) {
    return {};
  }
  const std::uint32_t fps = state_.worker_fps.load();
  auto session = deps_.sessions.active();
  if (!session || session->id == platform::kNoConsoleSession) return make_error("aktif oturum yok");
  state_.launch_session.exchange(session->id);
  auto exe = deps_.executable();
  if (!exe) return make_error(exe.error());
  const std::vector<std::string> argv = {exe->string(), "--server", "--fps", std::to_string(fps)};
  auto pid = deps_.processes.spawn(*session, argv);
  if (!pid) return make_error(pid.error());
  state_.worker_pid.exchange(*pid);
  log::info(kLog, "--server fırlatıldı: pid={} oturum={} desktop=default", *pid, session->id);
  return {};
}

void WorkerControl::watch_pass() {
  // Decided and acted on under the lock: a launch or a stop of the command thread that ran
  // meanwhile is seen, and no worker is started after a stop has ended the last one.
  std::lock_guard lk(launch_mu_);
  if (!state_.wanted.load()) return;
  auto session = deps_.sessions.active();
  if (!session || session->id == platform::kNoConsoleSession) return;
  const std::uint32_t previous = state_.launch_session.load();
  const bool alive = worker_alive();
  if (alive && session->id == previous) return;
  if (session->id != previous) {
    log::info(kLog, "oturum değişti: {} → {} — --server yeniden fırlatılacak", previous, session->id);
    terminate_locked();
    state_.launch_session.exchange(session->id);
    if (Status st = launch_locked(true); !st) log::warn(kLog, "session_watch relaunch: {}", st.error());
    return;
  }
  log::info(kLog, "--server öldü — yeniden fırlatılıyor");
  if (Status st = launch_locked(true); !st) log::warn(kLog, "session_watch launch: {}", st.error());
}

std::string WorkerControl::serve(std::string_view raw_request) {
  auto command = parse_service_command(raw_request);
  if (!command) return error_reply(command.error());
  return run(*command);
}

std::string WorkerControl::run(const ServiceCommand& command) {
  switch (command.name) {
    case CommandName::Status: {
      const std::uint32_t pid = state_.worker_pid.load();
      const bool alive = pid != 0 && deps_.processes.alive(pid);
      return status_reply(alive, pid, state_.wanted.load());
    }
    case CommandName::SendSas: {
      Status st = deps_.send_sas ? deps_.send_sas() : send_sas_as_service();
      return st ? ok_reply() : error_reply(st.error());
    }
    case CommandName::StartServer:
    case CommandName::SecureCapture: {
      state_.worker_fps.exchange(command.fps);
      state_.wanted.exchange(true);
      Status st = launch(false);
      return st ? ok_reply() : error_reply(st.error());
    }
    case CommandName::StopServer:
    case CommandName::StopWorker:
      state_.wanted.exchange(false);
      terminate();
      return ok_reply();
  }
  return error_reply("unknown-cmd");
}

Status send_sas_as_service() { return make_error("SendSAS bulunamadı"); }

}  // namespace quelbrin::service
