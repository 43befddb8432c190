#pragma once
// The one-slot hand-off between the capture and the encode thread. Push and pop never
// block: the slot is one atomic pointer. The taking side may wait for a frame; a push wakes
// it. A frame still in the slot when the last holder lets go is freed with the queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/frame.hpp"

namespace quelbrin::pipeline {

class FrameQueue {
 public:
  FrameQueue() = default;
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  ~FrameQueue() { delete slot_.exchange(nullptr, std::memory_order_acquire); }

  // Takes the frame when the slot is empty; otherwise gives it back untouched.
  std::optional<capture::CapturedFrame> try_push(capture::CapturedFrame frame) {
    auto node = std::make_unique<capture::CapturedFrame>(std::move(frame));
    capture::CapturedFrame* expected = nullptr;
    if (slot_.compare_exchange_strong(expected, node.get(), std::memory_order_release, std::memory_order_relaxed)) {
      node.release();
      // The lock is held by a waiter only while it looks at the slot: taken here, it orders
      // this push before the waiter's look or after its wait began, so no wake-up is lost.
      { std::lock_guard lock(wait_mu_); }
      filled_.notify_one();
      return std::nullopt;
    }
    return std::move(*node);
  }

  // A frame once one is there, waiting up to `timeout` for it.
  std::optional<capture::CapturedFrame> pop_within(std::chrono::milliseconds timeout) {
    if (auto frame = try_pop()) return frame;
    {
      std::unique_lock lock(wait_mu_);
      filled_.wait_for(lock, timeout, [&] { return slot_.load(std::memory_order_relaxed) != nullptr; });
    }
    return try_pop();
  }

  std::optional<capture::CapturedFrame> try_pop() {
    std::unique_ptr<capture::CapturedFrame> node(slot_.exchange(nullptr, std::memory_order_acquire));
    if (!node) return std::nullopt;
    return std::move(*node);
  }

  // Pushes, taking an older waiting frame back out first; the number of frames so dropped.
  std::uint64_t push_replacing(capture::CapturedFrame frame) {
    std::uint64_t dropped = 0;
    for (;;) {
      auto back = try_push(std::move(frame));
      if (!back) return dropped;
      frame = std::move(*back);
      if (try_pop()) ++dropped;
    }
  }

 private:
  std::atomic<capture::CapturedFrame*> slot_{nullptr};
  std::mutex wait_mu_;
  std::condition_variable filled_;
};

}  // namespace quelbrin::pipeline
