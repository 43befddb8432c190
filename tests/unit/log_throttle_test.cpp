#include "util/log_throttle.hpp"

#include <gtest/gtest.h>

namespace quelbrin::log {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerPeriodAndTheNextSaysHowManyWereHeldBack) {
  ManualClock clock;
  Throttle throttle(10s);
  struct Step {
    std::chrono::milliseconds advance;
    std::optional<std::uint64_t> admitted;
  };
  const Step steps[] = {
      {0ms, 0},             // the first goes out
      {1ms, std::nullopt},  // the rest of the period is held back
      {5000ms, std::nullopt},
      {4998ms, std::nullopt},
      {1ms, 3},  // a full period after the last one: out, with the count
      {9999ms, std::nullopt},
      {60000ms, 1},
      {10000ms, 0},
  };
  int i = 0;
  for (const auto& s : steps) {
    clock.advance(s.advance);
    EXPECT_EQ(throttle.admit(clock.steady_now()), s.admitted) << "step " << i;
    ++i;
  }
}

}  // namespace
}  // namespace quelbrin::log
