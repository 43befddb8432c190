#pragma once
// What a handler of a fatal signal needs from the thread that crashed: a stack of its own
// to run on (a thread that overflowed its stack has none left), and where that thread's
// stack lies, so that a fault just below it can be told apart from any other.
#include <cstddef>
#include <cstdint>

namespace quelbrin {

struct StackBounds {
  std::uintptr_t low = 0;   // lowest usable address; 0 when not known
  std::uintptr_t high = 0;  // one past the highest
  std::size_t guard = 0;    // size of the guard area below `low`
};

// For the life of one thread: gives it an alternate signal stack unless it has one already
// (a sanitizer's, for instance), and records its stack bounds. Every thread the agent
// starts holds one; the main thread one that is never released.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
};

// The calling thread's stack bounds as its ThreadSignalStack recorded them; all zero when
// it has none. Async-signal-safe.
StackBounds current_stack_bounds() noexcept;

}  // namespace quelbrin
