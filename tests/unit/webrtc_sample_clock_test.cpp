// Sample times follow the instants the screen was read, so the viewer schedules frames by
// the real spacing of the captures rather than by the nominal frame rate.
#include <gtest/gtest.h>

#include "webrtc/sample_clock.hpp"

namespace quelbrin::webrtc {
namespace {

using std::chrono::microseconds;
constexpr std::uint64_t kMs = 1'000'000;

TEST(SampleClock, StampsAreTheCaptureInstantsInRunningTime) {
  // An encoder that falls behind a 40 fps capture: the frames it sends were read 55 ms
  // apart, and that spacing (not the 25 ms of the nominal duration) is what the viewer sees.
  SampleClock clock;
  const microseconds duration(25'000);
  EXPECT_EQ(clock.stamp(1000 * kMs, microseconds(20'000), duration), 980 * kMs);
  EXPECT_EQ(clock.stamp(1055 * kMs, microseconds(20'000), duration), 1035 * kMs);
  EXPECT_EQ(clock.stamp(1110 * kMs, microseconds(5'000), duration), 1105 * kMs);
  // A pause in the capture leaves a gap of the same length, never a burst of stale times.
  EXPECT_EQ(clock.stamp(3110 * kMs, microseconds(0), duration), 3110 * kMs);
}

TEST(SampleClock, NeverGoesBackwardsNorRepeatsAnRtpTick) {
  struct Case {
    std::uint64_t now;
    std::int64_t age_us;
    std::uint64_t want;
  };
  SampleClock clock;
  const microseconds duration(16'666);
  // A frame whose capture lies before the previous one's (a repeat handed on late, an age
  // beyond the running time) still moves forward by one 90 kHz tick.
  for (const Case c : {Case{100 * kMs, 0, 100 * kMs}, Case{100 * kMs, 0, 100 * kMs + SampleClock::kMinStepNs},
                       Case{101 * kMs, 30'000, 100 * kMs + 2 * SampleClock::kMinStepNs},
                       Case{5 * kMs, 10'000'000, 100 * kMs + 3 * SampleClock::kMinStepNs},
                       Case{200 * kMs, -5, 200 * kMs}}) {
    EXPECT_EQ(clock.stamp(c.now, microseconds(c.age_us), duration), c.want) << c.now << " " << c.age_us;
  }
}

TEST(SampleClock, WithoutARunningClockSamplesAreSpacedByTheirDurations) {
  SampleClock clock;
  EXPECT_EQ(clock.stamp(std::nullopt, microseconds(0), microseconds(25'000)), 0U);
  EXPECT_EQ(clock.stamp(std::nullopt, microseconds(0), microseconds(20'000)), 25 * kMs);
  EXPECT_EQ(clock.stamp(std::nullopt, microseconds(0), microseconds(20'000)), 45 * kMs);
  // Once the clock runs, the running time takes over.
  EXPECT_EQ(clock.stamp(500 * kMs, microseconds(1'000), microseconds(20'000)), 499 * kMs);
}

}  // namespace
}  // namespace quelbrin::webrtc
