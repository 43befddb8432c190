#pragma once
// A program that root runs, kept where only root can change it. A service that ran a file
// its desktop user can write (a build folder, a self-updated agent) would hand that user
// root; so the service runs a copy of its own.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace quelbrin::platform {

// Copies `source` to `name` in `dir` and gives the copy's path (with `dir` resolved). `dir`
// is created 0755 when missing; it must belong to root, as must every folder above it, and
// none of them may be writable by anyone else (a sticky folder such as /tmp excepted). The
// copy is written as `name`.new, made root:root 0755, synced and renamed over the old copy,
// so the path always holds a whole program.
Result<std::filesystem::path> install_root_program(const std::filesystem::path& source,
                                                   const std::filesystem::path& dir, std::string_view name);

// Deletes `name` (and a left-over `name`.new) in `dir`, then `dir` itself when it is empty.
// A copy or folder that is not there is no failure.
Status remove_root_program(const std::filesystem::path& dir, std::string_view name);

}  // namespace quelbrin::platform
