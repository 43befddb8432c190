// RTCP parsing and the receiver-estimate adaptation on a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/stream_prefs.hpp"
#include "support/scratch.hpp"
#include "webrtc/rate.hpp"

namespace quelbrin::webrtc {
namespace {

std::vector<std::uint8_t> remb(std::uint32_t bps) {
  std::uint32_t exp = 0;
  std::uint32_t m = bps;
  while (m > 0x3FFFF) {
    m >>= 1;
    ++exp;
  }
  return {0x8F, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1,
          static_cast<std::uint8_t>((exp << 2) | (m >> 16)), static_cast<std::uint8_t>(m >> 8),
          static_cast<std::uint8_t>(m), 0, 0, 0, 2};
}
const std::vector<std::uint8_t> kPli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
const std::vector<std::uint8_t> kReceiverReport = {0x80, 201, 0, 1, 0, 0, 0, 1};

TEST(RtcpParse, CompoundKeepsFeedbackInOrderAndRefusesBrokenFraming) {
  std::vector<std::uint8_t> d = kReceiverReport;
  d.insert(d.end(), kPli.begin(), kPli.end());
  auto r = remb(5'000'000);
  d.insert(d.end(), r.begin(), r.end());
  auto packets = parse_rtcp(d);
  ASSERT_TRUE(packets.ok()) << packets.error();
  ASSERT_EQ(packets->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<PictureLoss>((*packets)[0]));
  ASSERT_TRUE(std::holds_alternative<ReceiverEstimate>((*packets)[1]));
  EXPECT_NEAR(std::get<ReceiverEstimate>((*packets)[1]).bitrate_bps, 5'000'000, 40);

  std::vector<std::uint8_t> fir = {0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0};
  auto f = parse_rtcp(fir);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(std::holds_alternative<FullIntraRequest>(f->at(0)));

  // Loss from every report block of a receiver and a sender report; blocks past the
  // packet's length are not read.
  std::vector<std::uint8_t> reports = {0x82, 201, 0, 13, 0, 0, 0, 1};
  for (std::uint8_t lost : {64, 5}) {
    const std::vector<std::uint8_t> block = {0, 0, 0, 9, lost, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    reports.insert(reports.end(), block.begin(), block.end());
  }
  std::vector<std::uint8_t> sender(28, 0);
  sender[0] = 0x82;  // claims two blocks, carries one
  sender[1] = 200;
  sender[3] = 12;
  sender.resize(52, 0);
  sender[28 + 4] = 128;
  reports.insert(reports.end(), sender.begin(), sender.end());
  auto losses = parse_rtcp(reports);
  ASSERT_TRUE(losses.ok()) << losses.error();
  ASSERT_EQ(losses->size(), 3u);
  EXPECT_DOUBLE_EQ(std::get<ReceiverLoss>(losses->at(0)).fraction, 0.25);
  EXPECT_DOUBLE_EQ(std::get<ReceiverLoss>(losses->at(1)).fraction, 5 / 256.0);
  EXPECT_DOUBLE_EQ(std::get<ReceiverLoss>(losses->at(2)).fraction, 0.5);

  EXPECT_FALSE(parse_rtcp(std::vector<std::uint8_t>{0x80, 201}).ok());
  EXPECT_FALSE(parse_rtcp(std::vector<std::uint8_t>{0x80, 201, 0, 9, 0, 0, 0, 1}).ok()) << "length past the end";
  EXPECT_FALSE(parse_rtcp(std::vector<std::uint8_t>{0x40, 201, 0, 1, 0, 0, 0, 1}).ok()) << "version 1";
}

struct Fixture {
  ManualClock clock;
  StreamSettings cells;
  pipeline::KeyframeRequest keyframe = [] {
    pipeline::KeyframeRequest k;
    (void)k.take();
    return k;
  }();
  U32Cell bitrate = std::make_shared<std::atomic<std::uint32_t>>(0);
  U32Cell fps = std::make_shared<std::atomic<std::uint32_t>>(40);
  std::optional<RateAdapter> adapter;
  void start(std::uint32_t quality, std::uint32_t custom = 5000, std::uint32_t preferred = 0) {
    cells.image_quality.set(quality);
    cells.custom_bitrate_kbps.set(custom);
    cells.preferred_fps.set(preferred);
    bitrate->store(start_bitrate_bps(cells));
    adapter.emplace(clock, cells, keyframe, bitrate, fps);
  }
};

TEST(RateAdaptation, BoundsStartWindowAndCap) {
  struct Case {
    std::uint32_t quality, custom;
    double remb;
    int after_s;
    std::uint32_t cell;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto c : {Case{1, 0, 1'000'000, 1, 6'000'000}, Case{1, 0, 1'000'000, 3, 2'500'000},
                 Case{0, 0, 100'000'000, 5, 8'000'000}, Case{2, 0, 5'000'000, 5, 4'500'000},
                 Case{3, 1000, 1'000'000, 5, 2'500'000}, Case{3, 1000, 9'000'000, 5, 3'000'000},
                 Case{3, 10000, 1'000'000, 5, 8'000'000}, Case{1, 0, -5, 5, 2'500'000}, Case{1, 0, nan, 5, 2'500'000},
                 Case{1, 0, 1e20, 5, 8'000'000}}) {
    Fixture f;
    f.start(c.quality, c.custom);
    f.clock.advance(std::chrono::seconds(c.after_s));
    f.adapter->on_remb(c.remb);
    EXPECT_EQ(f.bitrate->load(), c.cell) << c.quality << " " << c.remb << " after " << c.after_s;
    EXPECT_EQ(f.cells.target_bitrate_kbps.get(), c.cell / 1000);
  }
}

TEST(RateAdaptation, FrameRateStepsAfterFourReports) {
  Fixture f;
  f.start(2);  // low: value capped at 4.5 Mbps, which allows 60 fps
  f.clock.advance(std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) f.adapter->on_remb(5'000'000);
  EXPECT_EQ(f.fps->load(), 40u);
  f.adapter->on_remb(5'000'000);
  EXPECT_EQ(f.fps->load(), 60u);
  EXPECT_EQ(f.cells.target_fps.get(), 40u) << "written before the step";
  f.adapter->on_remb(5'000'000);
  EXPECT_EQ(f.cells.target_fps.get(), 60u);

  // Three low reports, then a good one: the count starts again.
  for (int i = 0; i < 3; ++i) f.adapter->on_remb(3'000'000);
  f.adapter->on_remb(3'300'000);
  for (int i = 0; i < 3; ++i) f.adapter->on_remb(3'000'000);
  EXPECT_EQ(f.fps->load(), 60u);
  f.adapter->on_remb(3'000'000);
  EXPECT_EQ(f.fps->load(), 40u);
  for (int i = 0; i < 6; ++i) f.adapter->on_remb(1'000'000);
  EXPECT_EQ(f.fps->load(), 40u);
}

// A link that cannot carry the image quality's lower bound: the session follows the
// receiver's estimate down once it has stayed below the bound for several reports while the
// viewer loses packets, never below the floor, and is back within the bounds on the first
// estimate that reaches them. Without the loss a low estimate is held at the bound.
TEST(RateAdaptation, FollowsAnEstimateThatStaysBelowTheLowerBoundAndComesBack) {
  struct Step {
    double remb;
    std::uint32_t cell;
    double loss = 0.3;
  };
  struct Case {
    const char* name;
    std::uint32_t quality, custom;
    int after_s;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"balanced", 1, 0, 5,
       {{1'500'000, 2'500'000}, {1'500'000, 2'500'000}, {1'500'000, 2'500'000}, {1'500'000, 1'350'000},
        {2'000'000, 1'800'000}, {100'000, kLinkFloorBps}, {-1, kLinkFloorBps}, {2'400'000, 2'160'000},
        {3'000'000, 3'000'000, 0}, {1'500'000, 2'500'000}, {1'500'000, 2'500'000}, {2'600'000, 2'600'000, 0},
        {1'500'000, 2'500'000}}},
      // Once following, the session stays with the estimate while the loss is gone.
      {"loss then none", 1, 0, 5,
       {{1'500'000, 2'500'000}, {1'500'000, 2'500'000}, {1'500'000, 2'500'000}, {1'500'000, 1'350'000},
        {1'600'000, 1'440'000, 0}, {1'600'000, 1'440'000, 0}}},
      // A clean link whose estimator ramps up or dips: the bound holds.
      {"no loss", 1, 0, 5,
       {{852'000, 2'500'000, 0}, {410'000, 2'500'000, 0}, {339'000, 2'500'000, 0}, {339'000, 2'500'000, 0.05},
        {339'000, 2'500'000, 0.05}, {339'000, 2'500'000, 0.1}}},
      // Random loss of a few percent is no overrun.
      {"random loss", 1, 0, 5,
       {{1'200'000, 2'500'000, 0.05}, {1'200'000, 2'500'000, 0.06}, {1'200'000, 2'500'000, 0.04},
        {1'200'000, 2'500'000, 0.07}, {1'200'000, 2'500'000, 0.05}}},
      // Within the start window too: a narrow link is not held at the start value for it (the
      // loss report before the first estimate has already cut under it).
      {"start window", 1, 0, 0,
       {{1'000'000, 5'100'000}, {1'000'000, 5'100'000}, {1'000'000, 5'100'000}, {1'000'000, 900'000}}},
      {"custom 5000", 3, 5000, 5,
       {{3'000'000, 4'000'000}, {3'000'000, 4'000'000}, {3'000'000, 4'000'000}, {3'000'000, 2'700'000}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.start(c.quality, c.custom);
    f.clock.advance(std::chrono::seconds(c.after_s));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      f.adapter->handle(ReceiverLoss{c.steps[i].loss});
      f.adapter->on_remb(c.steps[i].remb);
      EXPECT_EQ(f.bitrate->load(), c.steps[i].cell) << c.name << ", report " << i;
      EXPECT_EQ(f.cells.target_bitrate_kbps.get(), c.steps[i].cell / 1000) << c.name << ", report " << i;
    }
  }
}

// An estimate above what the link carries while the viewer loses much of the stream (a
// drop-tail queue that stays full looks like a steady delay to the viewer's estimator): each
// estimate cuts the rate by half the loss, not under the lower bound; a little loss holds it,
// a clean link lets it grow back until the estimate holds again, for a while after a cut only
// to just under the rate that was cut, and for twice as long when the climb after that met the
// loss again.
TEST(RateAdaptation, LossCutsAnEstimateAboveTheLinkAndACleanLinkLetsItBack) {
  testing::LogCapture logs;
  struct Step {
    std::optional<double> loss;  // none: no report since the previous estimate
    double remb;
    std::uint32_t cell;
    int advance_s = 0;
  };
  const std::vector<Step> steps = {
      {0.0, 5'700'000, 5'700'000},
      {0.4, 5'700'000, 4'560'000},
      {0.4, 6'000'000, 3'648'000},
      {0.4, 6'000'000, 2'918'400},
      {0.4, 6'000'000, 2'500'000},
      {0.05, 6'000'000, 2'500'000},
      {std::nullopt, 6'000'000, 2'500'000},
      {0.0, 3'000'000, 2'500'000},  // just cut: no growth past 95 % of what was cut
      {0.0, 3'000'000, 2'700'000, 11},
      {0.01, 3'000'000, 2'916'000},
      {0.0, 3'000'000, 3'000'000},
      {0.0, 5'000'000, 5'000'000},
      {0.04, 5'000'000, 5'000'000},
      {0.2, 5'000'000, 4'500'000},  // 11 s after the last cut, back into the loss: remembered 20 s now
      {0.0, 5'000'000, 4'750'000},
      {0.0, 5'000'000, 4'750'000},
      {0.0, 5'000'000, 4'750'000, 11},
      {0.0, 5'000'000, 5'000'000, 10},
      {0.2, 5'000'000, 4'500'000, 81},  // after a long clean stretch the memory is 10 s again
      {0.0, 5'000'000, 4'860'000, 11},
      {0.0, 5'000'000, 5'000'000},
  };
  Fixture f;
  f.start(1);
  f.clock.advance(std::chrono::seconds(5));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    f.clock.advance(std::chrono::seconds(steps[i].advance_s));
    if (steps[i].loss) f.adapter->handle(ReceiverLoss{*steps[i].loss});
    f.adapter->on_remb(steps[i].remb);
    EXPECT_EQ(f.bitrate->load(), steps[i].cell) << "report " << i;
  }
  const std::string said = logs.take();
  EXPECT_NE(said.find("REMB 5700 kbps ama izleyici paketlerin %40'ini kaybediyor → 4560 kbps"), std::string::npos) << said;
  EXPECT_NE(said.find("kayıp geçti: gönderim yeniden REMB'e göre → 3000 kbps"), std::string::npos) << said;
}

// The viewer sends no estimate for its first seconds but reports its loss from the first
// packets: until its first estimate the reports act alone, every half second at most, with the
// cut, floor and growth of an estimate at the start value, under the start value of the first
// seconds too; from the first estimate on the estimates carry it again.
TEST(RateAdaptation, LossReportsActAloneUntilTheFirstEstimate) {
  testing::LogCapture logs;
  struct Step {
    int at_ms;
    double loss;
    double cell;
  };
  const std::vector<Step> steps = {
      {0, 0.3, 5'100'000},     {200, 0.3, 5'100'000},    // a second report within the half second waits
      {500, 0.3, 4'335'000},   {1000, 0.5, 3'251'250},   {1500, 0.5, 2'500'000},  // the floor
      {2000, 0.03, 2'500'000},                           // a little loss holds
      {2500, 0.0, 2'700'000},  {3000, 0.0, 2'916'000},   // grows, for now only to 95 % of the last cut
      {3500, 0.0, 3'088'687.5}, {4000, 0.0, 3'088'687.5},
  };
  Fixture f;
  f.start(1);
  int at = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    f.clock.advance(std::chrono::milliseconds(steps[i].at_ms - at));
    at = steps[i].at_ms;
    f.adapter->handle(ReceiverLoss{steps[i].loss});
    EXPECT_NEAR(f.bitrate->load(), steps[i].cell, 1.0) << "report " << i;
    EXPECT_EQ(f.cells.target_bitrate_kbps.get(), f.bitrate->load() / 1000) << "report " << i;
  }
  EXPECT_NE(logs.take().find("alıcı tahmini yok ama izleyici paketlerin %30'ini kaybediyor → 5100 kbps"),
            std::string::npos);

  // Past the cut's memory a clean link grows back to the start value.
  f.clock.advance(std::chrono::seconds(10));
  for (int i = 0; i < 12 && f.bitrate->load() < 6'000'000; ++i) {
    f.adapter->handle(ReceiverLoss{0.0});
    f.clock.advance(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(f.bitrate->load(), 6'000'000u);
  EXPECT_NE(logs.take().find("kayıp geçti: gönderim yeniden başlangıç değerinde → 6000 kbps"), std::string::npos);

  // From the first estimate on, a loss report alone changes nothing.
  f.adapter->on_remb(5'000'000);
  EXPECT_EQ(f.bitrate->load(), 5'000'000u);
  for (int i = 0; i < 4; ++i) {
    f.clock.advance(std::chrono::seconds(1));
    f.adapter->handle(ReceiverLoss{0.5});
    EXPECT_EQ(f.bitrate->load(), 5'000'000u);
  }
}

// One warning for a link that stays narrow, with the estimate, the loss and what the session
// did; none for a short dip, and one again for a later stretch.
TEST(RateAdaptation, ALinkThatStaysNarrowIsReportedOncePerStretch) {
  testing::LogCapture logs;
  Fixture f;
  f.start(1);
  f.clock.advance(std::chrono::seconds(5));
  const auto report = [&](double remb, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      f.adapter->handle(ReceiverLoss{0.2});
      f.adapter->on_remb(remb);
      f.clock.advance(std::chrono::seconds(1));
    }
  };
  report(1'500'000, 9);
  report(3'000'000, 1);
  report(1'500'000, 9);
  EXPECT_EQ(logs.take().find("bağlantı dar"), std::string::npos) << "no stretch of 10 s yet";
  report(1'500'000, 10);
  const std::string text = logs.take();
  EXPECT_NE(text.find("WARN  quelbrin_agent_lib::webrtc_session] bağlantı dar: 10 s boyunca alıcı tahmini 1500 kbps "
                      "(alt sınır 2500 kbps), kayıp %20.0; gönderim 1350 kbps'e indirildi"),
            std::string::npos)
      << text;
  report(1'500'000, 30);
  EXPECT_EQ(logs.take().find("bağlantı dar"), std::string::npos) << "once per stretch";
  report(3'000'000, 1);
  report(1'500'000, 11);
  EXPECT_NE(logs.take().find("bağlantı dar"), std::string::npos) << "a new stretch";
}

TEST(RateAdaptation, PreferredFpsWinsAndFeedbackForcesKeyframes) {
  Fixture f;
  f.start(1, 5000, 30);
  f.adapter->on_remb(9'000'000);
  EXPECT_EQ(f.fps->load(), 30u);
  EXPECT_EQ(f.cells.target_fps.get(), 30u);

  f.adapter->handle(PictureLoss{});
  EXPECT_TRUE(f.keyframe.take());
  f.adapter->handle(FullIntraRequest{});
  EXPECT_TRUE(f.keyframe.pending());
}

}  // namespace
}  // namespace quelbrin::webrtc
