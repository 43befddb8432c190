#pragma once
// The async runtime of the desktop agent: one io_context run by a small pool of threads
// (signaling, sessions, UI commands, timers) and a second one for blocking work (files,
// HTTP, pipeline stops), whose jobs are awaited with `spawn_blocking`.
#include <array>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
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

// What a blocking job waits on. Each kind holds at most its share of the blocking pool's
// threads at once and the rest of its jobs wait in their kind's own queue, so that one
// party that stops answering (a name server, systemctl) never takes the threads that a
// session's end, a password check, a file write or the consent raise need.
enum class BlockingKind : unsigned {
  Local,       // the agent's own: files, scrypt, HTTP, the window, screens, a peer's or pipeline's close
  NameLookup,  // getaddrinfo of the ICE servers' names
  System,      // child processes the window waits for: systemctl, pkexec
};
inline constexpr std::size_t kBlockingKinds = 3;

// Threads each kind that waits on someone else may hold at once. Together they stay below
// the pool, so the agent's own work always has threads left; that one may take all but one.
inline constexpr unsigned kOutsideKindShare = 2;

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 4, unsigned blocking_threads = 8);
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // How many of the blocking pool's threads jobs of `kind` may hold at once.
  unsigned blocking_limit(BlockingKind kind) const;

  // Starts a detached task. A fatal error inside it ends only the task: the panic hook
  // reports it under `name`.
  void spawn(std::string name, boost::asio::awaitable<void> task);

  // Runs `f` on the blocking pool within its kind's share; nobody waits for it. Jobs of
  // one kind are handed to the pool in the order they were posted. What `f` throws is
  // reported through the panic hook and ends only that job.
  template <class F>
  void post_blocking(BlockingKind kind, F f) {
    enqueue(kind, std::make_unique<JobOf<F>>(std::move(f)));
  }

  // Runs `f` on the blocking pool and resumes the caller on its own executor with the
  // result; an exception thrown by `f` is rethrown in the caller.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
    return spawn_blocking(BlockingKind::Local, std::move(f));
  }
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> spawn_blocking(BlockingKind kind, F f) {
    using R = std::invoke_result_t<F>;
    std::exception_ptr err;
    if constexpr (std::is_void_v<R>) {
      co_await async_wait_for_wakeup([&](Wakeup w) {
        post_blocking(kind, [&, w = std::move(w)] {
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
        post_blocking(kind, [&, w = std::move(w)] {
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

  // Stops both pools; pending handlers and queued blocking jobs are dropped. Idempotent.
  void stop();

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
  };
  struct Lane {
    unsigned limit = 1;
    unsigned running = 0;
    std::deque<std::unique_ptr<Job>> waiting;
  };

  void enqueue(BlockingKind kind, std::unique_ptr<Job> job);
  void dispatch(BlockingKind kind, std::unique_ptr<Job> job);
  void finished(BlockingKind kind);

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::mutex lanes_mu_;
  std::array<Lane, kBlockingKinds> lanes_;
  boost::asio::io_context io_;
  boost::asio::io_context blocking_;
  std::optional<Guard> io_guard_;
  std::optional<Guard> blocking_guard_;
  std::vector<Thread> threads_;
};

// Runs `f` on `runtime`'s blocking pool and resumes the caller where it was; without a
// runtime (unit tests that drive a bare io_context) `f` runs right here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(Runtime* runtime, BlockingKind kind, F f) {
  if (runtime == nullptr) co_return f();
  // Built outside the co_await (coroutine rule 1 in the README).
  auto job = runtime->spawn_blocking(kind, std::move(f));
  co_return co_await std::move(job);
}
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(Runtime* runtime, F f) {
  return on_blocking_pool(runtime, BlockingKind::Local, std::move(f));
}

}  // namespace quelbrin
