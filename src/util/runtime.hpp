#pragma once
// The async runtime of the desktop agent: one io_context run by a small pool of threads
// (signaling, sessions, UI commands, timers) and a second one for blocking work (files,
// HTTP, pipeline stops), whose jobs are awaited with `spawn_blocking`.
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/panic.hpp"
#include "util/thread.hpp"
#include "util/wakeup.hpp"

namespace quelbrin {

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 4, unsigned blocking_threads = 8);
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  // Starts a detached task. A fatal error inside it ends only the task: the panic hook
  // reports it under `name`.
  void spawn(std::string name, boost::asio::awaitable<void> task);

  // Runs `f` on the blocking pool and resumes the caller on its own executor with the
  // result; an exception thrown by `f` is rethrown in the caller.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
    using R = std::invoke_result_t<F>;
    std::exception_ptr err;
    if constexpr (std::is_void_v<R>) {
      co_await async_wait_for_wakeup([&](Wakeup w) {
        boost::asio::post(blocking_, [&, w = std::move(w)] {
          try {
            f();
          } catch (...) {
            err = std::current_exception();
          }
          w();
        });
      });
      if (err) std::rethrow_exception(err);
    } else {
      std::optional<R> out;
      co_await async_wait_for_wakeup([&](Wakeup w) {
        boost::asio::post(blocking_, [&, w = std::move(w)] {
          try {
            out.emplace(f());
          } catch (...) {
            err = std::current_exception();
          }
          w();
        });
      });
      if (err) std::rethrow_exception(err);
      co_return std::move(*out);
    }
  }

  // Stops both pools; pending handlers are dropped. Idempotent.
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  boost::asio::io_context io_;
  boost::asio::io_context blocking_;
  std::optional<Guard> io_guard_;
  std::optional<Guard> blocking_guard_;
  std::vector<Thread> threads_;
};

// Runs `f` on `runtime`'s blocking pool and resumes the caller where it was; without a
// runtime (unit tests that drive a bare io_context) `f` runs right here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(Runtime* runtime, F f) {
  if (runtime == nullptr) co_return f();
  // Built outside the co_await (coroutine rule 1 in the README).
  auto job = runtime->spawn_blocking(std::move(f));
  co_return co_await std::move(job);
}

}  // namespace quelbrin
