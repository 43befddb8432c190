#include <cstdio>

#include "app/entry_points.hpp"

namespace quelbrin {
int run_desktop_shell(const std::vector<std::string>&) {
  std::fputs("Quelbrin: the desktop window is not available yet in this build\n", stderr);
  return 1;
}
}  // namespace quelbrin
