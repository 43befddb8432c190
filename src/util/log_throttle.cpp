#include "util/log_throttle.hpp"

namespace quelbrin::log {

std::optional<std::uint64_t> Throttle::admit(Clock::SteadyTime now) {
  if (last_ && now - *last_ < period_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  std::uint64_t held = held_;
  held_ = 0;
  return held;
}

}  // namespace quelbrin::log
