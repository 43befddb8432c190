#pragma once
// Stage timing of the pipeline threads and the process-wide stream measurement.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "util/clock.hpp"

namespace quelbrin::pipeline {

// The latest 120 durations of one stage, in whole microseconds, oldest first.
class StageWindow {
 public:
  static constexpr std::size_t kCapacity = 120;

  // A negative duration (the clock went backwards) counts as 0.
  void push(std::chrono::nanoseconds d);
  void push_us(std::uint64_t us);
  std::size_t size() const { return values_.size(); }
  const std::deque<std::uint64_t>& values() const { return values_; }

 private:
  std::deque<std::uint64_t> values_;
};

// The 95th percentile in milliseconds: index min(n - 1, floor(0.95 n)) of the sorted copy;
// 0.0 for an empty window.
double p95_ms(const StageWindow& window);

// Each pipeline thread has one frame interval at 60 fps for its stages: the warning
// "<thread> p95 {} ms > 16 ms bütçesi — FPS düşebilir (docs/10)" when `total_ms` is over it.
void warn_over_frame_budget(const char* thread, double total_ms);

struct StageMetrics {
  StageWindow cap;
  StageWindow scale;
  StageWindow enc;
  StageWindow send;
  std::uint64_t dropped = 0;
  std::uint64_t static_skipped = 0;
  std::uint64_t sent = 0;
  std::size_t log_period = 90;
};

// One measuring window shared by the encode threads of every session.
class StatsWindow {
 public:
  // After a write of `bytes`: counts it and, once a second or more has passed since the
  // window started, publishes measured_fps and measured_bitrate_kbps and starts anew.
  void record(std::uint64_t bytes, Clock::SteadyTime now);
  // Sets the window start back to unset (the last session ended).
  void reset();

 private:
  std::mutex mu_;
  std::optional<Clock::SteadyTime> start_;
  std::uint64_t bytes_ = 0;
  std::uint32_t frames_ = 0;
};

StatsWindow& stats_window();

// Stores 0 into the measured figures and restarts the measuring window.
void reset_stream_measurements();

}  // namespace quelbrin::pipeline
