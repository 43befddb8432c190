#pragma once
// Time as the agent sees it. Everything that waits or timestamps goes through a Clock,
// so tests can run 30 s, 900 s or 6 h behaviour on a manual clock in milliseconds.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quelbrin {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;
  // Completes once `d` has passed on this clock; runs on the awaiting coroutine's executor.
  virtual boost::asio::awaitable<void> sleep(Duration d) = 0;
  // Blocks the calling (non-async) thread until `d` has passed on this clock.
  virtual void sleep_blocking(Duration d) = 0;
};

// The process-wide real clock.
Clock& real_clock();

// A clock that moves only when told to. Sleepers wake when `advance` passes their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)));
  ~ManualClock() override;

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  boost::asio::awaitable<void> sleep(Duration d) override;
  void sleep_blocking(Duration d) override;

  void advance(Duration d);
  // Number of sleeps (async and blocking) currently waiting.
  std::size_t sleepers() const;

 private:
  void add_waiter(SteadyTime deadline, std::function<void()> wake);

  mutable std::mutex mu_;
  SteadyTime steady_;
  SystemTime system_;
  std::multimap<SteadyTime, std::function<void()>> waiters_;
};

}  // namespace quelbrin
