#include "pipeline/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "settings/stream_prefs.hpp"
#include "util/log.hpp"

namespace quelbrin::pipeline {

void StageWindow::push(std::chrono::nanoseconds d) {
  push_us(d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()) / 1000);
}

void StageWindow::push_us(std::uint64_t us) {
  if (values_.size() >= kCapacity) values_.pop_front();
  values_.push_back(us);
}

void warn_over_frame_budget(const char* thread, double total_ms) {
  if (total_ms > 16.0) {
    log::warn(log::target::kPipelineMetrics, "{} p95 {:.1f} ms > 16 ms bütçesi — FPS düşebilir (docs/10)", thread,
              total_ms);
  }
}

double p95_ms(const StageWindow& window) {
  if (window.size() == 0) return 0.0;
  std::vector<std::uint64_t> sorted(window.values().begin(), window.values().end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const auto idx = std::min(n - 1, static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n))));
  return static_cast<double>(sorted[idx]) / 1000.0;
}

namespace {
std::uint32_t round_u32(double v) {
  const double r = std::round(v);  // half away from zero
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}
}  // namespace

void StatsWindow::record(std::uint64_t bytes, Clock::SteadyTime now) {
  std::lock_guard lk(mu_);
  if (!start_) {
    start_ = now;
    bytes_ = bytes;
    frames_ = 1;
  } else {
    if (frames_ != std::numeric_limits<std::uint32_t>::max()) ++frames_;
    bytes_ = bytes > std::numeric_limits<std::uint64_t>::max() - bytes_ ? std::numeric_limits<std::uint64_t>::max()
                                                                        : bytes_ + bytes;
  }
  const double elapsed = std::chrono::duration<double>(now - *start_).count();
  if (elapsed >= 1.0) {
    stream_settings.measured_fps.set(round_u32(frames_ / elapsed));
    stream_settings.measured_bitrate_kbps.set(round_u32(static_cast<double>(bytes_) * 8.0 / elapsed / 1000.0));
    start_ = now;
    bytes_ = 0;
    frames_ = 0;
  }
}

void StatsWindow::reset() {
  std::lock_guard lk(mu_);
  start_.reset();
}

StatsWindow& stats_window() {
  static StatsWindow window;
  return window;
}

void reset_stream_measurements() {
  stream_settings.measured_fps.set(0);
  stream_settings.measured_bitrate_kbps.set(0);
  stats_window().reset();
}

}  // namespace quelbrin::pipeline
