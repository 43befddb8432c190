#include "util/clock.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/wakeup.hpp"

namespace asio = boost::asio;

namespace quelbrin {

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep(Duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
  void sleep_blocking(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(SystemTime start) : steady_(SteadyTime(std::chrono::hours(1))), system_(start) {}

ManualClock::~ManualClock() = default;

Clock::SteadyTime ManualClock::steady_now() const {
  std::lock_guard lk(mu_);
  return steady_;
}

Clock::SystemTime ManualClock::system_now() const {
  std::lock_guard lk(mu_);
  return system_;
}

void ManualClock::add_waiter(SteadyTime deadline, std::function<void()> wake) {
  std::unique_lock lk(mu_);
  if (deadline <= steady_) {
    lk.unlock();
    wake();
    return;
  }
  waiters_.emplace(deadline, std::move(wake));
}

asio::awaitable<void> ManualClock::sleep(Duration d) {
  SteadyTime deadline = steady_now() + d;
  co_await async_wait_for_wakeup([this, deadline](Wakeup wake) { add_waiter(deadline, std::move(wake)); });
}

void ManualClock::sleep_blocking(Duration d) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  add_waiter(steady_now() + d, [&] {
    std::lock_guard lk(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return done; });
}

void ManualClock::advance(Duration d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(mu_);
    steady_ += d;
    system_ += std::chrono::duration_cast<SystemTime::duration>(d);
    auto end = waiters_.upper_bound(steady_);
    for (auto it = waiters_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    waiters_.erase(waiters_.begin(), end);
  }
  for (auto& w : due) w();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace quelbrin
