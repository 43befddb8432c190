#include "util/spawn.hpp"

#include "util/panic.hpp"

namespace quelbrin {

void report_task_end(const std::string& name, std::exception_ptr ep) {
  if (!ep) return;
  run_panic_hook(panic_info_from(ep, name));
}

void spawn_task(const boost::asio::any_io_executor& executor, std::string name, boost::asio::awaitable<void> task) {
  if (!executor) return;
  boost::asio::co_spawn(executor, std::move(task),
                        [name = std::move(name)](std::exception_ptr ep) { report_task_end(name, ep); });
}

}  // namespace quelbrin
