#pragma once
// Where the agent keeps its files on this desktop.
#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace quelbrin::platform {

// Machine-wide data (log files, crash.log, update files): $ProgramData/Quelbrin when
// ProgramData is set, else /var/lib/quelbrin for root and $XDG_STATE_HOME/quelbrin
// (~/.local/state/quelbrin) for a user.
std::filesystem::path program_data_dir();

// The per-user roaming settings root: $XDG_CONFIG_HOME, else ~/.config.
Result<std::filesystem::path> roaming_app_data_dir();

// The user's download folder: $XDG_DOWNLOAD_DIR, else ~/Downloads.
Result<std::filesystem::path> downloads_dir();

}  // namespace quelbrin::platform
