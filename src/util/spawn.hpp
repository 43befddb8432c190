#pragma once
// The one way a task of its own is started. An exception that escapes a task ends only
// that task; the panic hook reports it under the task's name, as for a thread, so that a
// fault in a timer or a helper task is never lost silently.
#include <concepts>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace quelbrin {

// What a task ended with: nothing for a normal end, else the panic hook's report.
void report_task_end(const std::string& name, std::exception_ptr ep);

// Starts `task` on `executor`. Without an executor (a record built with no runtime) the
// task is dropped unstarted.
void spawn_task(const boost::asio::any_io_executor& executor, std::string name, boost::asio::awaitable<void> task);

// The same for a coroutine lambda: Asio keeps `body`, and so its captures, alive for the
// whole run of the task.
template <class F>
  requires std::invocable<F&>
void spawn_task(const boost::asio::any_io_executor& executor, std::string name, F body) {
  if (!executor) return;
  boost::asio::co_spawn(executor, std::move(body),
                        [name = std::move(name)](std::exception_ptr ep) { report_task_end(name, ep); });
}

}  // namespace quelbrin
