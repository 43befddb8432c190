#pragma once
// Starting a program that must outlive the agent (the self-update's apply script).
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quelbrin::platform {

// Starts argv[0] (an absolute path) with the rest as its arguments in a session of its
// own, with /dev/null as its standard streams and none of this process' other open files,
// and does not wait for it. The result is its pid.
Result<std::int64_t> spawn_detached(const std::vector<std::string>& argv);

}  // namespace quelbrin::platform
