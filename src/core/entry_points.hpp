#pragma once
// The bodies that each process role hands over to. Each lives with its own subsystem.
#include <string>
#include <vector>

namespace quelbrin {

// Secure-desktop worker ("--server", "--secure-worker"); `args` is the whole command line.
int run_secure_worker(const std::vector<std::string>& args);
// The service main function, entered through the service dispatcher.
void run_service();
// One-shot installer actions; they report on standard error and return the exit code.
int install_or_update_service();
int remove_service();
// The desktop agent from the app shell on: single-instance guard, setup step, event loop.
int run_desktop_shell(const std::vector<std::string>& args);
// The desktop agent's last-resort crash report into crash.log.
void install_crash_filter();

}  // namespace quelbrin
