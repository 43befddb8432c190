#pragma once
// Facts about this process and machine, and the two process-level services the start-up
// code needs: elevation and the service dispatcher.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quelbrin::platform {

// The platform word the server chooses releases by. A release for another platform must
// never replace this agent.
inline constexpr const char* kPlatformWord = "linux";

std::uint32_t process_id();
// The machine's host name without its domain; an error when it cannot be read.
Result<std::string> host_name();
Result<std::filesystem::path> current_executable();
// A path that opens the very image this process runs, whatever lies at its file's path now.
std::filesystem::path running_image();

class Elevation {
 public:
  virtual ~Elevation() = default;
  virtual bool is_process_elevated() = 0;
  // Runs the own executable again with administrator rights and `params` (blank-separated
  // arguments) and waits for it, bounded. Success means the copy ran and ended well;
  // "yönetici onayı verilmedi" when the rights were refused, another text otherwise.
  virtual Status relaunch_elevated(std::string_view params, bool hidden) = 0;
};

// pkexec asks for the rights (its polkit agent shows the password prompt) and runs the
// program; the wait is long enough for a person to answer that prompt.
inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";
inline constexpr std::chrono::seconds kElevationWait{120};
// pkexec's own exit codes: the prompt was dismissed, or the rights were not granted.
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

// Elevation through `pkexec`: an empty path takes $QUELBRIN_PKEXEC when it is absolute (a
// stand-in for tests), else kPkexecPath.
std::unique_ptr<Elevation> make_pkexec_elevation(std::filesystem::path pkexec = {},
                                                 std::chrono::milliseconds wait = kElevationWait);

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // Runs `service_main` as the named service of the service manager, blocking until it
  // returns. Fails at once when this process was not started by the service manager.
  virtual Status run(std::string_view service_name, const std::function<void()>& service_main) = 0;
};

Elevation& system_elevation();
ServiceDispatcher& system_service_dispatcher();

}  // namespace quelbrin::platform
