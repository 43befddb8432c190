#pragma once
// The settings view's start-up commands: start at log-on (the autostart entry) and the
// service's state, install and removal (the own executable started elevated in its one-shot
// installer roles, not waited for).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/service_manager.hpp"
#include "platform/system.hpp"
#include "util/result.hpp"

namespace quelbrin {

// What the commands reach of the machine. Tests register their own in the state registry;
// without one the commands use the system's.
struct StartupControls {
  std::function<Result<std::filesystem::path>()> executable;
  std::function<Result<std::filesystem::path>()> config_root;
  platform::ServiceManager* services = nullptr;
  platform::Elevation* elevation = nullptr;

  static std::shared_ptr<StartupControls> system();
};

bool get_autostart_enabled(const StartupControls& c);
// The state read back after the change; failures are the window's texts.
Result<bool> set_autostart_enabled(const StartupControls& c, bool enabled);
// "running", "stopped", "not_installed" or "unknown".
std::string get_service_status(const StartupControls& c);
Status install_service(const StartupControls& c);
Status uninstall_service(const StartupControls& c);

}  // namespace quelbrin
