#include <cstdio>

#include "app/entry_points.hpp"

namespace quelbrin {
void run_service() { std::fputs("Quelbrin: the service is not available yet in this build\n", stderr); }
int install_or_update_service() {
  std::fputs("Quelbrin: installing the service is not available yet in this build\n", stderr);
  return 1;
}
int remove_service() {
  std::fputs("Quelbrin: removing the service is not available yet in this build\n", stderr);
  return 1;
}
}  // namespace quelbrin
