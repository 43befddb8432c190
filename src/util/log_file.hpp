#pragma once
// Where the process-wide logger writes, for the start-up notice.
#include <filesystem>
#include <optional>

namespace quelbrin::log {

// The file init_logging opened and installed the logger on; none before that succeeded.
std::optional<std::filesystem::path> file_path();

}  // namespace quelbrin::log
