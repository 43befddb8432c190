#pragma once
// Starting the desktop agent at log-on: an XDG autostart entry "Quelbrin.desktop" in the
// "autostart" folder of the user's configuration root ($XDG_CONFIG_HOME, else ~/.config).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quelbrin::platform {

inline constexpr const char* kAutostartEntryName = "Quelbrin.desktop";

struct AutostartFailure {
  enum class Step { Folder, Write, Remove } step;
  int code;  // the system's error number
};

// The desktop entry text that starts `program`; fails for a path an entry cannot hold.
Result<std::string> autostart_entry_text(std::string_view program);

// True when the entry under `config_root` exists and names a program.
bool read_autostart(const std::filesystem::path& config_root);
// Creates or replaces the entry; the folder is made when missing.
std::optional<AutostartFailure> write_autostart(const std::filesystem::path& config_root, const std::string& text);
// A missing entry or folder is no failure.
std::optional<AutostartFailure> remove_autostart(const std::filesystem::path& config_root);

}  // namespace quelbrin::platform
