#pragma once
// Waits, bounded in real time, for an effect a test cannot await: the work of a task or a
// thread it started, a child process, a window. Never a measure of speed: the bound is
// only how long a test on a loaded machine may wait before it fails.
#include <algorithm>
#include <chrono>
#include <thread>

namespace quelbrin::testing {

inline constexpr std::chrono::milliseconds kEventuallyBound = std::chrono::seconds(10);

// Looks at `cond` until it holds (true) or `bound` has passed (false). The looks start
// 1 ms apart, so a quick effect is seen at once, and spread out to 20 ms, so a costly
// look (a window grab, a script in the page) does not load the machine through a long
// wait. A test that expects the effect never to come passes a bound of its own.
template <class Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds bound = kEventuallyBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause{1};
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quelbrin::testing
