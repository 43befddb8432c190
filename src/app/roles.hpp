#pragma once
// Process roles: the first command-line argument, compared byte for byte, picks what this
// process is. `run` carries each role to its exit code.
#include <functional>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace quelbrin {

enum class ProcessRole { SecureWorker, Service, InstallService, UninstallService, DesktopNoElevate, Desktop };

// `args` is the whole command line, program name first.
ProcessRole choose_role(const std::vector<std::string>& args);

struct RoleEntries {
  std::function<int(const std::vector<std::string>&)> secure_worker;
  std::function<void()> service_main;
  std::function<int()> install_service;
  std::function<int()> remove_service;
  std::function<int(const std::vector<std::string>&)> desktop_shell;
  std::function<void()> install_crash_filter;
  // The entries of this build.
  static RoleEntries defaults();
};

struct RoleDeps {
  platform::Elevation& elevation;
  platform::ServiceDispatcher& dispatcher;
  RoleEntries entries;
};

// Returns the process exit code. A fatal error on the calling (main) thread of the desktop
// agent ends the process with 101 after the panic hook has reported it.
int run(const std::vector<std::string>& args, RoleDeps& deps);

}  // namespace quelbrin
