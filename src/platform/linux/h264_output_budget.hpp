#pragma once
// The constant-bitrate bound of the software H.264 transform, as a hardware encoder in its
// low-latency CBR mode keeps it: what the transform puts out drains at the mean bitrate, and
// a picture is coded only while less than `kOutputSlack` of that rate waits to drain.
// Content heavier than the rate (noise, a full-screen video) comes out as fewer pictures
// instead of a stream several times the target that the link then queues for seconds;
// a keyframe counts like any picture, so the pictures behind it wait until it has drained.
// Over any second the output stays within the rate, the slack and one picture.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/clock.hpp"

namespace quelbrin::platform {

inline constexpr std::chrono::milliseconds kOutputSlack{300};

class OutputBudget {
 public:
  void set_rate(std::uint32_t bps) { rate_ = bps; }

  // Whether a picture may be coded now; what went out before has drained meanwhile.
  bool allows(Clock::SteadyTime now) {
    if (last_) {
      const double seconds = std::chrono::duration<double>(now - *last_).count();
      waiting_bits_ = std::max(0.0, waiting_bits_ - seconds * rate_);
    }
    last_ = now;
    return waiting_bits_ <= rate_ * std::chrono::duration<double>(kOutputSlack).count();
  }

  void spend(std::size_t bytes) { waiting_bits_ += static_cast<double>(bytes) * 8; }

 private:
  std::uint32_t rate_ = 0;
  double waiting_bits_ = 0;
  std::optional<Clock::SteadyTime> last_;
};

}  // namespace quelbrin::platform
