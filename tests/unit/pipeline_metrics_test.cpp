#include <gtest/gtest.h>

#include "pipeline/metrics.hpp"
#include "settings/stream_prefs.hpp"
#include "support/scratch.hpp"

namespace quelbrin::pipeline {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(StageWindow, PercentileOfRecentDurations) {
  StageWindow empty;
  EXPECT_EQ(p95_ms(empty), 0.0);

  StageWindow one;
  one.push(microseconds(16'667));
  EXPECT_DOUBLE_EQ(p95_ms(one), 16.667);

  StageWindow full;
  for (int ms = 120; ms >= 1; --ms) full.push(milliseconds(ms));  // order does not matter
  EXPECT_DOUBLE_EQ(p95_ms(full), 115.0);

  StageWindow few;
  for (int ms : {3, 9, 1}) few.push(milliseconds(ms));
  EXPECT_DOUBLE_EQ(p95_ms(few), 9.0);  // 20 or fewer entries: the largest
}

TEST(StageWindow, KeepsTheLatest120AndCountsBackwardsTimeAsZero) {
  StageWindow w;
  for (int i = 1; i <= 121; ++i) w.push(microseconds(i));
  ASSERT_EQ(w.size(), 120U);
  EXPECT_EQ(w.values().front(), 2U);
  EXPECT_EQ(w.values().back(), 121U);

  StageWindow back;
  back.push(std::chrono::nanoseconds(-5'000));
  back.push(std::chrono::nanoseconds(1'999));  // rounded down to whole microseconds
  EXPECT_EQ(back.values(), (std::deque<std::uint64_t>{0, 1}));
}

TEST(StageWindow, EachThreadChecksItsOwnStagesAgainstTheFrameBudget) {
  testing::LogCapture logs;
  warn_over_frame_budget("capture", 16.0);
  warn_over_frame_budget("pipeline", 12.5);
  EXPECT_EQ(logs.take(), "");
  warn_over_frame_budget("capture", 18.3);
  warn_over_frame_budget("pipeline", 20.0);
  const std::string text = logs.take();
  EXPECT_NE(text.find("WARN  quelbrin_agent_lib::pipeline::metrics] capture p95 18.3 ms > 16 ms bütçesi — FPS "
                      "düşebilir (docs/10)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] pipeline p95 20.0 ms > 16 ms bütçesi"), std::string::npos) << text;
}

TEST(StatsWindow, PublishesOncePerSecondAcrossAllWriters) {
  stream_settings.measured_fps.set(0);
  StatsWindow w;
  const Clock::SteadyTime t0{std::chrono::hours(5)};
  // Two sessions writing 60 frames each within one second share one measurement.
  for (int i = 0; i < 120; ++i) w.record(1000, t0 + milliseconds(i * 8));
  EXPECT_EQ(stream_settings.measured_fps.get(), 0U);
  w.record(1000, t0 + milliseconds(1000));
  EXPECT_EQ(stream_settings.measured_fps.get(), 121U);
  EXPECT_EQ(stream_settings.measured_bitrate_kbps.get(), 968U);  // 121,000 bytes x 8 / 1 s

  // After a reset the next write starts a new window instead of measuring the gap.
  w.reset();
  w.record(500, t0 + std::chrono::seconds(60));
  w.record(500, t0 + std::chrono::seconds(60) + milliseconds(1500));
  EXPECT_EQ(stream_settings.measured_fps.get(), 1U);  // 2 / 1.5 = 1.33
  EXPECT_EQ(stream_settings.measured_bitrate_kbps.get(), 5U);  // 8000 bits / 1.5 s = 5.33 kbps
}

TEST(StatsWindow, ResetOfMeasurementsZeroesTheFigures) {
  stream_settings.measured_fps.set(40);
  stream_settings.measured_bitrate_kbps.set(5000);
  reset_stream_measurements();
  EXPECT_EQ(stream_settings.measured_fps.get(), 0U);
  EXPECT_EQ(stream_settings.measured_bitrate_kbps.get(), 0U);
}

}  // namespace
}  // namespace quelbrin::pipeline
