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

// A folder of this user's own below the temporary folder ($TMPDIR, else /tmp), named
// `name` and the user id: created 0700 when missing, refused when it is a link or belongs
// to someone else, since another user could otherwise place files the agent then runs.
Result<std::filesystem::path> private_temp_dir(std::string_view name);

}  // namespace quelbrin::platform
