#include "capture/strip_pool.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace quelbrin::capture {

struct StripPool::Job {
  void (*fn)(void*, std::size_t) = nullptr;
  void* ctx = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;  // under mu_
};

unsigned StripPool::default_helpers() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, 4u) - 1;
}

StripPool::StripPool(unsigned helpers) : wanted_(helpers) {}

StripPool::~StripPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (Thread& t : threads_) t.join();
}

void StripPool::start_helpers() {
  started_ = true;
  for (unsigned i = 0; i < wanted_; ++i) {
    auto t = spawn_thread("capture-strips", [this] { helper_loop(); });
    // A helper that cannot be had leaves its share to the others and the owner.
    if (!t) break;
    threads_.push_back(std::move(*t));
  }
}

void StripPool::work(Job& job) {
  for (;;) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return;
    try {
      job.fn(job.ctx, i);
    } catch (...) {
      std::lock_guard lock(mu_);
      if (!job.error) job.error = std::current_exception();
    }
  }
}

void StripPool::helper_loop() {
  unsigned long long seen = 0;
  for (;;) {
    Job* job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || (job_ && generation_ != seen); });
      if (stop_) return;
      seen = generation_;
      job = job_;
      ++entered_;
    }
    work(*job);
    {
      std::lock_guard lock(mu_);
      if (--entered_ == 0) left_.notify_all();
    }
  }
}

void StripPool::run_erased(std::size_t count, void (*fn)(void*, std::size_t), void* ctx) {
  Job job;
  job.fn = fn;
  job.ctx = ctx;
  job.count = count;
  if (count > 1 && wanted_ > 0 && !started_) start_helpers();
  const bool shared = count > 1 && !threads_.empty();
  if (shared) {
    {
      std::lock_guard lock(mu_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
  }
  work(job);
  if (shared) {
    // A helper that wakes only now finds no job and sleeps on; one still inside finishes
    // the strip it claimed before the job (on this stack) goes away.
    std::unique_lock lock(mu_);
    job_ = nullptr;
    left_.wait(lock, [&] { return entered_ == 0; });
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace quelbrin::capture
