#include "app/roles.hpp"

#include <cstdio>

#include "core/entry_points.hpp"
#include "core/version.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace quelbrin {

ProcessRole choose_role(const std::vector<std::string>& args) {
  if (args.size() < 2) return ProcessRole::Desktop;
  const std::string& a = args[1];
  if (a == "--server" || a == "--secure-worker") return ProcessRole::SecureWorker;
  if (a == "--service") return ProcessRole::Service;
  if (a == "--install-service") return ProcessRole::InstallService;
  if (a == "--uninstall-service") return ProcessRole::UninstallService;
  if (a == "--no-elevate") return ProcessRole::DesktopNoElevate;
  return ProcessRole::Desktop;
}

RoleEntries RoleEntries::defaults() {
  RoleEntries e;
  e.secure_worker = [](const std::vector<std::string>& args) { return quelbrin::run_secure_worker(args); };
  e.service_main = [] { quelbrin::run_service(); };
  e.install_service = [] { return quelbrin::install_or_update_service(); };
  e.remove_service = [] { return quelbrin::remove_service(); };
  e.desktop_shell = [](const std::vector<std::string>& args) { return quelbrin::run_desktop_shell(args); };
  e.install_crash_filter = [] { quelbrin::install_crash_filter(); };
  return e;
}

namespace {

void take_descriptor_limit(const char* target) {
  if (Status st = platform::raise_descriptor_limit(); !st) {
    log::warn(target, "açık dosya sınırı yükseltilemedi: {}", st.error());
  }
}

int run_service_role(RoleDeps& deps) {
  log::init_logging("agent-service", platform::program_data_dir());
  take_descriptor_limit(log::target::kService);
  Status st = deps.dispatcher.run(kServiceName, deps.entries.service_main);
  if (!st) log::error(log::target::kService, "service_dispatcher başlatılamadı: {}", st.error());
  return 0;
}

int run_desktop_role(const std::vector<std::string>& args, RoleDeps& deps, bool check_elevation) {
  // The check and the relaunch run before logging: a process that relaunches itself
  // writes nothing to the log file.
  if (check_elevation && !deps.elevation.is_process_elevated()) {
    Status st = deps.elevation.relaunch_elevated("", false);
    if (st) return 0;
    std::string text = "Quelbrin yönetici izni olmadan mouse kontrolü güvenilir çalışmaz.\nUAC: " + st.error() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  log::init_logging("agent", platform::program_data_dir());
  if (deps.entries.install_crash_filter) deps.entries.install_crash_filter();
  log::install_panic_hook();
  log::info(log::target::kLib, "Quelbrin v{} basliyor (pid {})", kVersion, platform::process_id());
  take_descriptor_limit(log::target::kLib);
  return run_main_guarded([&] { return deps.entries.desktop_shell(args); });
}

}  // namespace

int run(const std::vector<std::string>& args, RoleDeps& deps) {
  switch (choose_role(args)) {
    case ProcessRole::SecureWorker:
      (void)platform::raise_descriptor_limit();
      return deps.entries.secure_worker(args);
    case ProcessRole::Service: return run_service_role(deps);
    case ProcessRole::InstallService: return deps.entries.install_service();
    case ProcessRole::UninstallService: return deps.entries.remove_service();
    case ProcessRole::DesktopNoElevate: return run_desktop_role(args, deps, false);
    case ProcessRole::Desktop: return run_desktop_role(args, deps, true);
  }
  return 0;
}

}  // namespace quelbrin
