#include "util/async.hpp"

namespace quelbrin::detail {

boost::asio::awaitable<void> MutexCore::lock() {
  if (try_lock()) co_return;
  co_await async_wait_for_wakeup([this](Wakeup w) {
    std::unique_lock lk(mu_);
    if (!locked_) {
      locked_ = true;
      lk.unlock();
      w();
      return;
    }
    waiters_.push_back(std::move(w));
  });
}

bool MutexCore::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

std::size_t MutexCore::waiting() {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void MutexCore::unlock() {
  Wakeup next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes to the first waiter; `locked_` stays set.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

boost::asio::awaitable<void> RwCore::lock_shared() {
  if (try_lock_shared()) co_return;
  co_await async_wait_for_wakeup([this](Wakeup w) {
    std::unique_lock lk(mu_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      lk.unlock();
      w();
      return;
    }
    waiters_.push_back({false, std::move(w)});
  });
}

boost::asio::awaitable<void> RwCore::lock() {
  if (try_lock()) co_return;
  co_await async_wait_for_wakeup([this](Wakeup w) {
    std::unique_lock lk(mu_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      lk.unlock();
      w();
      return;
    }
    waiters_.push_back({true, std::move(w)});
  });
}

bool RwCore::try_lock_shared() {
  std::lock_guard lk(mu_);
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

bool RwCore::try_lock() {
  std::lock_guard lk(mu_);
  if (writer_ || readers_ != 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

void RwCore::unlock_shared() {
  std::unique_lock lk(mu_);
  --readers_;
  grant_locked(lk);
}

void RwCore::unlock() {
  std::unique_lock lk(mu_);
  writer_ = false;
  grant_locked(lk);
}

// Grants the lock to waiters in FIFO order: one writer, or a run of readers.
void RwCore::grant_locked(std::unique_lock<std::mutex>& lk) {
  std::deque<Wakeup> wake;
  while (!waiters_.empty()) {
    Waiter& w = waiters_.front();
    if (w.writer) {
      if (writer_ || readers_ != 0 || !wake.empty()) break;
      writer_ = true;
      wake.push_back(std::move(w.wake));
      waiters_.pop_front();
      break;
    }
    if (writer_) break;
    ++readers_;
    wake.push_back(std::move(w.wake));
    waiters_.pop_front();
  }
  lk.unlock();
  for (auto& w : wake) w();
}

}  // namespace quelbrin::detail
