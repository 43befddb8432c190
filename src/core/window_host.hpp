#pragma once
// The window "main" as the parts below the shell reach it.
#include "platform/shell.hpp"

namespace quelbrin {

inline constexpr const char* kMainWindowLabel = "main";

// Registered in the state registry by the desktop shell: the windowing layer, which
// outlives every task.
struct WindowHost {
  platform::Shell* shell = nullptr;
};

}  // namespace quelbrin
