#pragma once
// The apply script: a fixed POSIX sh text that the agent writes beside the download and
// starts just before it ends. Every value reaches it as an argument, never inside its text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quelbrin::update {

inline constexpr const char* kApplyScriptName = "quelbrin-apply-update.sh";

std::string_view apply_script_text();

struct ApplyScriptValues {
  std::uint32_t agent_pid = 0;
  std::filesystem::path new_file;
  std::filesystem::path target;
  std::string version;  // as offered; quotes and backslashes are dropped on the way in
  std::filesystem::path log_dir;
  // As offered; the script checks the file it is about to put in place against it.
  std::string sha256;
  // How long the started agent must keep running (or end with status 0) to count as
  // started; until then the old executable is kept to go back to.
  std::chrono::milliseconds start_window{3000};
};

// The offered version without '"', '\'' and '\\', as the result file will name it.
std::string script_version(std::string_view offered);

// shell, script, then pid, new file, target, version, log folder, SHA-256 and the start
// window in 200 ms steps.
std::vector<std::string> apply_script_argv(const std::string& shell, const std::filesystem::path& script,
                                           const ApplyScriptValues& values);

}  // namespace quelbrin::update
