#pragma once
// Every thread of the agent starts here. A fatal error (or any exception) that escapes the
// body ends only that thread: the panic hook reports it and `join` hands it to the joiner.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/panic.hpp"
#include "util/result.hpp"

namespace quelbrin {

class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread that was never joined is detached; it runs to its end on its own.
  ~Thread();

  bool joinable() const { return state_ != nullptr; }
  const std::string& name() const;
  // Waits for the end. Nothing when the body returned; its panic when it failed.
  std::optional<PanicInfo> join();
  // Waits at most `timeout_ms`; false when the thread is still running.
  bool join_for(unsigned timeout_ms, std::optional<PanicInfo>* panic = nullptr);
  bool finished() const;

  struct State;

 private:
  friend Result<Thread> spawn_thread(std::string, std::function<void()>, std::size_t);
  std::shared_ptr<State> state_;
};

// Starts `body` on a new thread named `name`; stack_size 0 takes the system default.
Result<Thread> spawn_thread(std::string name, std::function<void()> body, std::size_t stack_size = 0);

// Runs `body` on the calling (main) thread. A fatal error is reported through the panic
// hook and ends the process with exit code 101; otherwise returns the body's code.
int run_main_guarded(const std::function<int()>& body);

}  // namespace quelbrin
