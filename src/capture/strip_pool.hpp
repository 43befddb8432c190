#pragma once
// A few helper threads that share the strips of one frame's work with the thread that owns
// them (a capture thread), so that scaling a large screen does not take a whole frame
// interval on one core. The helpers start on the first job that can use them and are
// joined when the pool goes; with none (a single core) the owner does all the work itself.
#include <cstddef>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <type_traits>
#include <vector>

#include "util/thread.hpp"

namespace quelbrin::capture {

class StripPool {
 public:
  // One helper per further core, at most three: beyond four ways the memory bus, not the
  // arithmetic, sets the pace.
  static unsigned default_helpers();

  explicit StripPool(unsigned helpers = default_helpers());
  ~StripPool();
  StripPool(const StripPool&) = delete;
  StripPool& operator=(const StripPool&) = delete;

  unsigned helpers() const { return wanted_; }

  // Calls body(i) once for every i in [0, count), on the calling thread and the helpers,
  // and returns when all calls have returned; the first exception a call threw is thrown
  // here afterwards. One thread at a time may run jobs on a pool.
  template <typename Body>
  void run(std::size_t count, Body&& body) {
    run_erased(count, [](void* ctx, std::size_t i) { (*static_cast<std::remove_reference_t<Body>*>(ctx))(i); },
               &body);
  }

 private:
  struct Job;
  void run_erased(std::size_t count, void (*fn)(void*, std::size_t), void* ctx);
  void start_helpers();
  void helper_loop();
  void work(Job& job);

  const unsigned wanted_;
  bool started_ = false;
  std::vector<Thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable left_;
  Job* job_ = nullptr;
  unsigned long long generation_ = 0;
  unsigned entered_ = 0;  // helpers inside the current job
  bool stop_ = false;
};

}  // namespace quelbrin::capture
