#pragma once
// The small shared cells through which a session steers its running pipeline.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "capture/scale.hpp"

namespace quelbrin::pipeline {

// Set when a keyframe is wanted; the encode thread consumes it by exchange once per frame.
// Created set, so the first encoded frame of every pipeline is a keyframe.
class KeyframeRequest {
 public:
  KeyframeRequest() : flag_(std::make_shared<std::atomic<bool>>(true)) {}
  void request() const { flag_->store(true, std::memory_order_relaxed); }
  bool take() const { return flag_->exchange(false, std::memory_order_relaxed); }
  bool pending() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

using U32Cell = std::shared_ptr<std::atomic<std::uint32_t>>;
using IndexCell = std::shared_ptr<std::atomic<std::size_t>>;

inline U32Cell make_u32_cell(std::uint32_t v) { return std::make_shared<std::atomic<std::uint32_t>>(v); }
inline IndexCell make_index_cell(std::size_t v) { return std::make_shared<std::atomic<std::size_t>>(v); }

// Width and height change together, so readers never see half of a new size.
class StreamSizeCell {
 public:
  explicit StreamSizeCell(capture::StreamSize s) : size_(s) {}
  capture::StreamSize get() const {
    std::lock_guard lk(mu_);
    return size_;
  }
  void set(capture::StreamSize s) {
    std::lock_guard lk(mu_);
    size_ = s;
  }

 private:
  mutable std::mutex mu_;
  capture::StreamSize size_;
};

// The frame rate in force: the preferred rate when one is set, else the automatic rate
// held within 40..60.
inline std::uint32_t effective_fps(std::uint32_t preferred_fps, std::uint32_t auto_fps) {
  if (preferred_fps != 0) return preferred_fps;
  if (auto_fps < 41) return 40;
  if (auto_fps >= 60) return 60;
  return auto_fps;
}

}  // namespace quelbrin::pipeline
