#include <cstdio>

#include "app/entry_points.hpp"

namespace quelbrin {
int run_secure_worker(const std::vector<std::string>&) {
  std::fputs("Quelbrin: the secure-desktop worker is not available yet in this build\n", stderr);
  return 1;
}
}  // namespace quelbrin
