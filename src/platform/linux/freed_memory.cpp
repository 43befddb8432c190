#include "platform/freed_memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace quelbrin::platform {

void limit_malloc_arenas() {
  // A limit given in the environment (to measure with another one) is left as glibc read it.
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  (void)::mallopt(M_ARENA_MAX, 2);
}

void release_freed_memory() { (void)::malloc_trim(0); }

}  // namespace quelbrin::platform
