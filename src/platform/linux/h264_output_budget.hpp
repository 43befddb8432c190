#pragma once
// The constant-bitrate bound of the software H.264 transform, as a hardware encoder in its
// low-latency CBR mode keeps it: what the transform puts out drains at the mean bitrate, and
// a picture is coded only while less than `kOutputSlack` of that rate waits to drain.
// Content heavier than the rate (noise, a full-screen video) comes out as fewer pictures
// instead of a stream several times the target that the link then queues for seconds;
// a keyframe counts like any picture, so the pictures behind it wait until it has drained.
// Over any second the output stays within the rate, the slack and one picture.
//
// A changed picture is also never larger than `kLargestPicture` of the rate, the queue a
// narrow link holds: content that is heavier even at the coarsest quantiser (a 1080p noise
// picture is 700-900 kB, seconds of a few Mbit/s) is coded again as a coarser picture (see
// `Coarseness`), so no picture is the burst that overflows the link by itself and no
// picture holds the ones behind it for seconds.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/clock.hpp"

namespace quelbrin::platform {

inline constexpr std::chrono::milliseconds kOutputSlack{300};
inline constexpr std::chrono::milliseconds kLargestPicture{500};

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

  // The most a changed picture may take: `kLargestPicture` of the rate, in bytes.
  std::size_t largest_picture() const {
    return static_cast<std::size_t>(rate_ * std::chrono::duration<double>(kLargestPicture).count() / 8);
  }

 private:
  std::uint32_t rate_ = 0;
  double waiting_bits_ = 0;
  std::optional<Clock::SteadyTime> last_;
};

// How coarse the picture is that the transform codes: level 0 codes it as it is, level n
// averages blocks of 2^n pixels first (luma; the half-size chroma one level less), which at
// a block of 4 pixels and up leaves one value per transform block. A changed picture larger
// than the budget's `largest_picture` is coded again at a coarser level, as many levels as
// it needs (each quarters a picture, about), up to `kMaxLevel`: one value per macroblock.
// The level comes down one step once every picture for `hold` has been small enough that
// the finer level would still fit (an eighth of the limit); a step down that the next
// picture undoes doubles the hold, up to `kLongestHold`, so content at the edge does not
// flip between two levels. An unchanged picture is never made coarser: on a still screen
// the detail matters more than the time its picture takes to drain.
class Coarseness {
 public:
  static constexpr unsigned kMaxLevel = 4;
  static constexpr std::chrono::seconds kHold{2};
  static constexpr std::chrono::seconds kLongestHold{32};

  unsigned level() const { return level_; }

  // A changed picture of `bytes` came out over `limit`: true when it is to be coded again at
  // the (now raised) level, false when the level is already the coarsest.
  bool raise(std::size_t bytes, std::size_t limit, Clock::SteadyTime now) {
    if (level_ == kMaxLevel) return false;
    unsigned steps = 1;
    for (double left = static_cast<double>(bytes) / 4; left > static_cast<double>(limit) && level_ + steps < kMaxLevel;
         left /= 4) {
      ++steps;
    }
    if (lowered_ && now - *lowered_ < hold_) hold_ = std::min<std::chrono::seconds>(hold_ * 2, kLongestHold);
    lowered_.reset();
    level_ += steps;
    small_since_ = now;
    return true;
  }

  // A picture of `bytes` came out at the current level.
  void coded(std::size_t bytes, std::size_t limit, Clock::SteadyTime now) {
    if (level_ > 0 && bytes > limit / 8) small_since_ = now;
    // A step down that has held for its hold: the next one waits only the first hold again.
    if (lowered_ && now - *lowered_ >= hold_) {
      hold_ = kHold;
      lowered_.reset();
    }
  }

  // Whether the pictures have been small long enough at this level to code the next one finer.
  bool finer_due(Clock::SteadyTime now) const { return level_ > 0 && now - small_since_ >= hold_; }

  void lower(Clock::SteadyTime now) {
    if (level_ == 0) return;
    --level_;
    lowered_ = now;
    small_since_ = now;
  }

  std::chrono::seconds hold() const { return hold_; }

 private:
  unsigned level_ = 0;
  std::chrono::seconds hold_ = kHold;
  Clock::SteadyTime small_since_{};
  std::optional<Clock::SteadyTime> lowered_;
};

}  // namespace quelbrin::platform
