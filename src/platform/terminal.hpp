#pragma once
// Whether what the process prints reaches a person at a terminal.

namespace quelbrin::platform {

// This process's stderr is a terminal (not a pipe, a file or /dev/null).
bool stderr_is_terminal();

}  // namespace quelbrin::platform
