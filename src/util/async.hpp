#pragma once
// Async locks and channels on Asio coroutines.
//
//   AsyncMutex<T>      mutual exclusion over a T; lock() waits, try_lock() never does.
//   AsyncRwLock<T>     many readers or one writer over a T; FIFO-fair, with non-waiting tries.
//   Oneshot<T>         one value from one sender to one receiver; a dropped sender is seen.
//   Unbounded<T>       multi-producer queue that never blocks the sender; sends after the
//                      receiver closed it (or went away) are dropped.
//
// Waiters resume on their own executor. Guards release on destruction; a release hands the
// lock straight to the next waiter in line.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/wakeup.hpp"

namespace quelbrin {

namespace detail {

class MutexCore {
 public:
  boost::asio::awaitable<void> lock();
  bool try_lock();
  void unlock();
  std::size_t waiting();

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<Wakeup> waiters_;
};

class RwCore {
 public:
  boost::asio::awaitable<void> lock_shared();
  boost::asio::awaitable<void> lock();
  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();

 private:
  struct Waiter {
    bool writer;
    Wakeup wake;
  };
  void grant_locked(std::unique_lock<std::mutex>& lk);

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace detail

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }
    void release() {
      if (m_) std::exchange(m_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T v) : value_(std::move(v)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await core_.lock();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }
  // Tasks queued for the lock right now.
  std::size_t waiting() { return core_.waiting(); }

 private:
  detail::MutexCore core_;
  T value_{};
};

template <class T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (l_) l_->core_.unlock_shared();
    }
    const T& operator*() const { return l_->value_; }
    const T* operator->() const { return &l_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (l_) l_->core_.unlock();
    }
    T& operator*() const { return l_->value_; }
    T* operator->() const { return &l_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    AsyncRwLock* l_;
  };

  AsyncRwLock() = default;
  explicit AsyncRwLock(T v) : value_(std::move(v)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    co_await core_.lock_shared();
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    co_await core_.lock();
    co_return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_.try_lock()) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  detail::RwCore core_;
  T value_{};
};

// ---- one-shot channel -------------------------------------------------------------------

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Wakeup waiter;
};
}  // namespace detail

template <class T>
class OneshotReceiver;
template <class T>
class OneshotSender;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // False when the receiver is gone; the value is then dropped.
  bool send(T v) {
    auto s = std::move(s_);
    if (!s) return false;
    Wakeup w;
    {
      std::lock_guard lk(s->mu);
      s->sender_alive = false;
      if (!s->receiver_alive) return false;
      s->value = std::move(v);
      w = std::move(s->waiter);
    }
    if (w) w();
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    auto s = std::move(s_);
    if (!s) return;
    Wakeup w;
    {
      std::lock_guard lk(s->mu);
      s->sender_alive = false;
      w = std::move(s->waiter);
    }
    if (w) w();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  ~OneshotReceiver() {
    if (!s_) return;
    std::optional<T> dropped;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
    dropped = std::move(s_->value);
    s_->value.reset();
  }

  // The value, or nothing when the sender went away without sending.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    // A plain pointer in the co_await operand, `s` holding the state (coroutine rule 2 in
    // the README).
    auto* st = s.get();
    co_await async_wait_for_wakeup([st](Wakeup w) {
      std::unique_lock lk(st->mu);
      if (st->value || !st->sender_alive) {
        lk.unlock();
        w();
        return;
      }
      st->waiter = std::move(w);
    });
    std::lock_guard lk(s->mu);
    std::optional<T> out = std::move(s->value);
    s->value.reset();
    co_return out;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---- unbounded multi-producer queue -----------------------------------------------------

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool closed = false;  // by the receiver: no more sends are taken
  Wakeup waiter;
};
}  // namespace detail

template <class T>
class UnboundedReceiver;
template <class T>
class UnboundedSender;
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded();

template <class T>
class UnboundedSender {
 public:
  UnboundedSender() = default;
  UnboundedSender(const UnboundedSender& o) : s_(o.s_) { add(); }
  UnboundedSender(UnboundedSender&& o) noexcept : s_(std::move(o.s_)) {}
  UnboundedSender& operator=(UnboundedSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~UnboundedSender() { reset(); }

  // Never waits. False (and the value dropped) once the queue is closed.
  bool send(T v) const {
    if (!s_) return false;
    Wakeup w;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return false;
      s_->items.push_back(std::move(v));
      w = std::move(s_->waiter);
    }
    s_->cv.notify_one();
    if (w) w();
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  explicit operator bool() const { return s_ != nullptr; }
  // True when both send into one queue.
  bool same_queue(const UnboundedSender& o) const { return s_ != nullptr && s_ == o.s_; }
  void reset() {
    auto s = std::move(s_);
    if (!s) return;
    Wakeup w;
    {
      std::lock_guard lk(s->mu);
      if (--s->senders == 0) w = std::move(s->waiter);
    }
    s->cv.notify_all();
    if (w) w();
  }

 private:
  friend class UnboundedReceiver<T>;
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded<T>();
  explicit UnboundedSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { add(); }
  void add() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class UnboundedReceiver {
 public:
  UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
  UnboundedReceiver& operator=(UnboundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~UnboundedReceiver() {
    if (!s_) return;
    std::deque<T> dropped;
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    dropped.swap(s_->items);
  }

  // The next item; nothing once the queue is empty and closed or without senders.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lk(s->mu);
        if (!s->items.empty()) {
          T v = std::move(s->items.front());
          s->items.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (s->closed || s->senders == 0) co_return std::nullopt;
      }
      auto* st = s.get();  // see OneshotReceiver::recv
      co_await async_wait_for_wakeup([st](Wakeup w) {
        std::unique_lock lk(st->mu);
        if (!st->items.empty() || st->closed || st->senders == 0) {
          lk.unlock();
          w();
          return;
        }
        st->waiter = std::move(w);
      });
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  // For plain threads: waits at most `timeout`. Nothing on time-out, or once the queue is
  // empty and closed or without senders (see `finished`).
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait_for(lk, timeout, [&] { return !s_->items.empty() || s_->closed || s_->senders == 0; });
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  // True when no item will ever come again.
  bool finished() const {
    std::lock_guard lk(s_->mu);
    return s_->items.empty() && (s_->closed || s_->senders == 0);
  }

  // Later sends are dropped; items already queued can still be read.
  void close() {
    if (!s_) return;
    Wakeup w;
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
      w = std::move(s_->waiter);
    }
    s_->cv.notify_all();
    if (w) w();
  }

 private:
  friend std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded<T>();
  explicit UnboundedReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace quelbrin
