// The whole media pipeline against a real X server: screen capture, cursor, scaling,
// OpenH264 and the sample hand-off to a recording track.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/pipeline_fakes.hpp"
#include "support/xvfb_server.hpp"
#include "pipeline/pipeline.hpp"
#include "util/runtime.hpp"
#include "support/eventually.hpp"

namespace quelbrin::pipeline {
namespace {

TEST(PipelineOnX11, StreamsTheScreenAsH264Samples) {
  testing::XvfbServer xvfb("1280x720x24");
  ASSERT_TRUE(xvfb.running()) << "Xvfb could not be started";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);

  Runtime runtime(2, 2);
  auto track = std::make_shared<testing::FakeTrack>();
  PipelineShared shared;
  shared.auto_fps = make_u32_cell(60);
  shared.target_bitrate = make_u32_cell(3'000'000);
  shared.screen_index = make_index_cell(0);
  shared.stream_size = std::make_shared<StreamSizeCell>(capture::StreamSize{640, 360});
  auto p = Pipeline::start(track, runtime.executor(), std::move(shared), system_pipeline_env());

  (void)testing::eventually([&] { return track->samples().size() >= 10; });
  Pipeline::stop(std::move(p));

  const auto samples = track->samples();
  ASSERT_GE(samples.size(), 10U);
  const auto& first = *samples.front().data;
  bool idr = false;
  for (std::size_t i = 0; i + 3 < first.size(); ++i) {
    idr |= first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && (first[i + 3] & 0x1F) == 5;
  }
  EXPECT_TRUE(idr);
  for (const auto& s : samples) EXPECT_EQ(s.duration, std::chrono::microseconds(16'666));
}

}  // namespace
}  // namespace quelbrin::pipeline
