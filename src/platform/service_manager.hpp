#pragma once
// The machine's service manager as the service install, removal and status code needs it.
// On this platform it is systemd: a unit file under /etc/systemd/system driven through
// /usr/bin/systemctl, always with an argument vector and never through a shell.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quelbrin::platform {

// What a service is made of when it is created or updated.
struct ServiceDefinition {
  std::string display_name;
  std::string description;
  // The full command line the manager starts, already in the manager's quoting.
  std::string command_line;
};

enum class ServiceActivity { Running, Stopped, Pending };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether this process may create, change and delete services (needs root).
  virtual Status open_for_changes() = 0;
  // Whether the manager can be asked at all.
  virtual Status connect() = 0;
  // Fails when the service does not exist (with the manager's text).
  virtual Status find(std::string_view name) = 0;
  // Fails when the service exists already or cannot be made; enabled for start at boot.
  virtual Status create(std::string_view name, const ServiceDefinition& def) = 0;
  // Replaces the configuration of an existing service.
  virtual Status update(std::string_view name, const ServiceDefinition& def) = 0;
  virtual Status start(std::string_view name) = 0;
  // Asks the service to stop and returns without waiting for it.
  virtual Status request_stop(std::string_view name) = 0;
  virtual Result<ServiceActivity> query(std::string_view name) = 0;
  // The command line as the manager stores it.
  virtual Result<std::string> stored_command_line(std::string_view name) = 0;
  // Deletes the service; one that still runs goes on until it stops.
  virtual Status remove(std::string_view name) = 0;
  // Puts a copy of `program` where only root can change it and gives the copy's path, the
  // one the service is to run; a copy from an earlier install is replaced whole.
  virtual Result<std::filesystem::path> install_program(const std::filesystem::path& program) = 0;
  // Deletes the service's copy; one that is not there is no failure.
  virtual Status remove_program() = 0;
};

ServiceManager& system_service_manager();

// `path` in the manager's command-line quoting: bare when it needs no quotes, else in double
// quotes with the manager's escapes. Fails for a path the manager's file cannot hold.
Result<std::string> service_command_word(std::string_view path);

}  // namespace quelbrin::platform

namespace quelbrin::platform {

// Where the systemd service manager finds systemd and keeps its files; tests point it at a
// stand-in systemctl and a scratch root.
struct SystemdLayout {
  std::filesystem::path systemctl = "/usr/bin/systemctl";
  std::filesystem::path unit_dir = "/etc/systemd/system";
  // The service's own copy of the agent, root's alone.
  std::filesystem::path program_dir = "/usr/local/libexec/quelbrin";
  // A folder that exists while systemd runs the machine (what sd_booted looks at).
  std::filesystem::path booted_marker = "/run/systemd/system";
};
std::unique_ptr<ServiceManager> make_systemd_service_manager(SystemdLayout layout);

// The systemd unit file for `def`.
std::string systemd_unit_text(const ServiceDefinition& def);
// The ExecStart value of a unit file's text; empty when it has none.
std::string unit_exec_start(std::string_view unit_text);

}  // namespace quelbrin::platform
