#pragma once
// Small files the agent keeps (settings, device id, update state): read whole as UTF-8 text, and
// replaced whole so that a crash or a full disk never leaves a torn or empty file.
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/result.hpp"

namespace quelbrin::files {

// The whole file as text. Errors carry the I/O form "message (os error N)"; bytes that are
// not UTF-8 are an error too.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Writes `text` to a fresh file beside `path`, flushes it to disk and renames it over
// `path`. The new file gets `mode` (before the umask). On failure the old file, if any, is
// left as it was and the temporary file is removed.
Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

// The I/O form of an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace quelbrin::files
