#include "util/signal_stack.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace quelbrin {

namespace {

// Plain data, so that reading it from a signal handler needs no TLS initialiser.
thread_local StackBounds t_bounds{};

constexpr std::size_t kStackBytes = 64 * 1024;

std::size_t page_size() {
  long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::size_t>(p) : 4096;
}

}  // namespace

ThreadSignalStack::ThreadSignalStack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
      t_bounds.low = reinterpret_cast<std::uintptr_t>(addr);
      t_bounds.high = t_bounds.low + size;
    }
    if (pthread_attr_getguardsize(&attr, &guard) == 0) t_bounds.guard = guard;
    pthread_attr_destroy(&attr);
  }

  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  const std::size_t page = page_size();
  long min_size = ::sysconf(_SC_MINSIGSTKSZ);
  std::size_t usable = std::max<std::size_t>(kStackBytes, min_size > 0 ? 4 * static_cast<std::size_t>(min_size) : 0);
  usable = (usable + page - 1) / page * page;
  // One guard page below, so that a handler that runs out of room faults instead of
  // writing over whatever lies there.
  void* m = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return;
  (void)::mprotect(m, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(m) + page;
  ss.ss_size = usable;
  if (sigaltstack(&ss, nullptr) != 0) {
    ::munmap(m, usable + page);
    return;
  }
  mapping_ = m;
  mapping_size_ = usable + page;
}

ThreadSignalStack::~ThreadSignalStack() {
  t_bounds = StackBounds{};
  if (!mapping_) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (sigaltstack(&off, nullptr) == 0) ::munmap(mapping_, mapping_size_);
}

StackBounds current_stack_bounds() noexcept { return t_bounds; }

}  // namespace quelbrin
