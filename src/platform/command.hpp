#pragma once
// Runs a program of the system and collects what it printed. The program is an absolute
// path and its arguments a vector: no shell ever sees them.
#include <chrono>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quelbrin::platform {

struct CommandOutcome {
  int exit_code = -1;  // -1 when the program was ended by a signal
  std::string out;
  std::string err;
};

// Fails when the program cannot be started or has not ended within `limit` (it is then
// killed); an exit code other than 0 is an outcome, not a failure.
Result<CommandOutcome> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace quelbrin::platform
