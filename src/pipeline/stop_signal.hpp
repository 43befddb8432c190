#pragma once
// The stop signal of one pipeline: a latest-value boolean that starts false. Raising it
// ends both pipeline threads at their next check; they look only at the value, never at
// whether the senders are gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quelbrin::pipeline {

namespace detail {
struct StopState {
  mutable std::shared_mutex mu;
  bool value = false;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;  // every sender gone; the value stays as it was
  std::mutex wait_mu;
  std::condition_variable cv;
};
}  // namespace detail

class StopReceiver;

class StopSender {
 public:
  StopSender(const StopSender& o);
  StopSender(StopSender&& o) noexcept : s_(std::move(o.s_)) {}
  StopSender& operator=(const StopSender&) = delete;
  StopSender& operator=(StopSender&& o) noexcept {
    StopSender taken(std::move(o));
    std::swap(s_, taken.s_);
    return *this;
  }
  ~StopSender();

  // Stores true and wakes waiters; does nothing once every receiver is gone.
  void raise() const;
  StopReceiver subscribe() const;

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  explicit StopSender(std::shared_ptr<detail::StopState> s);
  std::shared_ptr<detail::StopState> s_;
};

class StopReceiver {
 public:
  StopReceiver(const StopReceiver& o);
  StopReceiver(StopReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  StopReceiver& operator=(const StopReceiver&) = delete;
  StopReceiver& operator=(StopReceiver&& o) noexcept {
    StopReceiver taken(std::move(o));
    std::swap(s_, taken.s_);
    return *this;
  }
  ~StopReceiver();

  bool raised() const;
  // Waits up to `timeout` for the raise; true when raised.
  bool wait_for(std::chrono::milliseconds timeout) const;
  bool closed() const;

 private:
  friend class StopSender;
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  explicit StopReceiver(std::shared_ptr<detail::StopState> s);
  std::shared_ptr<detail::StopState> s_;
};

std::pair<StopSender, StopReceiver> make_stop_signal();

}  // namespace quelbrin::pipeline
