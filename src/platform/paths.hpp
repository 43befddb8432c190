#pragma once
// Where the agent keeps its files on this desktop.
#include <filesystem>
#include <optional>
#include <string_view>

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

// Where this user's sockets, locks and short-lived files go: $XDG_RUNTIME_DIR when set,
// else the user's cache folder ($XDG_CACHE_HOME, else ~/.cache). Never a folder of a shared
// temporary place, where another user could take the name first and so keep the agent from
// starting or its pipes and updates from working.
Result<std::filesystem::path> private_runtime_base();

// The folder `name` below `private_runtime_base()`: created 0700 (with the base when it is
// missing), refused when it is a link or belongs to someone else, since another user could
// otherwise place files the agent then runs.
Result<std::filesystem::path> private_runtime_dir(std::string_view name);

}  // namespace quelbrin::platform
