#pragma once
// A log line that someone outside can cause at will (a refused connection, a flood of bad
// requests) goes through a throttle: at most one such line per period, and the next one
// that is let through says how many were held back meanwhile.
#include <cstdint>
#include <optional>

#include "util/clock.hpp"

namespace quelbrin::log {

class Throttle {
 public:
  explicit Throttle(Clock::Duration period) : period_(period) {}

  // The number held back since the last line that went out, when this one may go out;
  // nothing when it is held back.
  std::optional<std::uint64_t> admit(Clock::SteadyTime now);

 private:
  Clock::Duration period_;
  std::optional<Clock::SteadyTime> last_;
  std::uint64_t held_ = 0;
};

}  // namespace quelbrin::log
