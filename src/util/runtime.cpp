#include "util/runtime.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/spawn.hpp"

namespace asio = boost::asio;

namespace quelbrin {

namespace {

std::size_t lane_of(BlockingKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads) {
  // A pool of one thread cannot keep any back; every kind then shares it.
  const unsigned all_but_one = blocking_threads > 1 ? blocking_threads - 1 : 1;
  for (auto& lane : lanes_) lane.limit = std::min(kOutsideKindShare, all_but_one);
  lanes_[lane_of(BlockingKind::Local)].limit = all_but_one;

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

unsigned Runtime::blocking_limit(BlockingKind kind) const { return lanes_[lane_of(kind)].limit; }

void Runtime::spawn(std::string name, asio::awaitable<void> task) {
  spawn_task(io_.get_executor(), std::move(name), std::move(task));
}

void Runtime::enqueue(BlockingKind kind, std::unique_ptr<Job> job) {
  {
    std::lock_guard lk(lanes_mu_);
    Lane& lane = lanes_[lane_of(kind)];
    if (lane.running >= lane.limit) {
      lane.waiting.push_back(std::move(job));
      return;
    }
    ++lane.running;
  }
  dispatch(kind, std::move(job));
}

void Runtime::dispatch(BlockingKind kind, std::unique_ptr<Job> job) {
  asio::post(blocking_, [this, kind, job = std::move(job)]() mutable {
    try {
      job->run();
    } catch (...) {
      run_panic_hook(panic_info_from(std::current_exception(), current_thread_name()));
    }
    // What the job holds goes before its thread is handed on.
    job.reset();
    finished(kind);
  });
}

void Runtime::finished(BlockingKind kind) {
  std::unique_ptr<Job> next;
  {
    std::lock_guard lk(lanes_mu_);
    Lane& lane = lanes_[lane_of(kind)];
    if (lane.waiting.empty()) {
      --lane.running;
      return;
    }
    next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
  }
  dispatch(kind, std::move(next));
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
  // Dropped outside the lock: a job's captures may post more work as they go.
  std::array<std::deque<std::unique_ptr<Job>>, kBlockingKinds> dropped;
  {
    std::lock_guard lk(lanes_mu_);
    for (std::size_t i = 0; i < kBlockingKinds; ++i) dropped[i].swap(lanes_[i].waiting);
  }
}

}  // namespace quelbrin
