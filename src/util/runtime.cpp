#include "util/runtime.hpp"

#include <fmt/format.h>

#include "util/spawn.hpp"

namespace asio = boost::asio;

namespace quelbrin {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads) {
  io_guard_.emplace(io_.get_executor());
  blocking_guard_.emplace(blocking_.get_executor());
  auto start = [this](asio::io_context& ctx, std::string name) {
    auto t = spawn_thread(std::move(name), [&ctx] { ctx.run(); });
    if (!t) fatal(fmt::format("runtime thread could not start: {}", t.error()));
    threads_.push_back(std::move(*t));
  };
  for (unsigned i = 0; i < io_threads; ++i) start(io_, fmt::format("quelbrin-rt-{}", i));
  for (unsigned i = 0; i < blocking_threads; ++i) start(blocking_, fmt::format("quelbrin-blk-{}", i));
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::string name, asio::awaitable<void> task) {
  spawn_task(io_.get_executor(), std::move(name), std::move(task));
}

void Runtime::stop() {
  io_guard_.reset();
  blocking_guard_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace quelbrin
