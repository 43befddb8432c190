#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include "pipeline/pipeline.hpp"
#include "util/runtime.hpp"
#include "support/pipeline_fakes.hpp"
#include "support/scratch.hpp"
#include "settings/stream_prefs.hpp"

namespace quelbrin::pipeline {
namespace {

using capture::GrabResult;

using quelbrin::testing::eventually;

bool is_idr(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  }
  return false;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { stream_settings.preferred_fps.set(0); }
  PipelineShared shared() {
    PipelineShared s;
    s.auto_fps = make_u32_cell(60);
    s.target_bitrate = make_u32_cell(3'000'000);
    s.screen_index = make_index_cell(0);
    s.stream_size = std::make_shared<StreamSizeCell>(capture::StreamSize{64, 64});
    s.log_period = 90;
    s.on_ended = [this] { ++ended; };
    return s;
  }
  PipelineEnv env() {
    PipelineEnv e;
    e.capture_device = [d = device] { return std::make_unique<testing::FakeDevice>(d); };
    e.host = host;
    return e;
  }
  void frames_forever() {
    device->after_script = [] { return GrabResult::with_frame(testing::solid_frame(64, 64, 30)); };
  }
  std::size_t grab_calls() {
    std::lock_guard lk(device->mu);
    return device->grab_calls;
  }
  // The capture thread has grabbed and then stopped grabbing (for 100 ms, several frame
  // intervals at 60 fps).
  bool capture_goes_quiet() {
    return eventually([&] {
      const std::size_t before = grab_calls();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return before > 0 && grab_calls() == before;
    });
  }
  std::vector<std::size_t> opens() {
    std::lock_guard lk(device->mu);
    return device->opens;
  }

  testing::LogCapture logs{"info"};
  Runtime runtime{2, 2};
  std::shared_ptr<testing::FakeDevice::Log> device = std::make_shared<testing::FakeDevice::Log>();
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<testing::FakeTrack> track = std::make_shared<testing::FakeTrack>();
  // Reports of a pipeline that ended by itself.
  std::atomic<int> ended{0};
};

TEST_F(PipelineTest, StreamsKeyframeFirstFollowsAScreenSwitchAndStopsInOrder) {
  frames_forever();
  auto p = Pipeline::start(track, runtime.executor(), shared(), env());
  ASSERT_TRUE(eventually([&] { return track->samples().size() >= 3; }));
  EXPECT_TRUE(is_idr(*track->samples().front().data));
  EXPECT_EQ(track->samples().front().duration, std::chrono::microseconds(16'666));

  p.switch_screen(1, {32, 32});
  EXPECT_EQ(p.screen_index->load(), 1U);
  EXPECT_EQ(p.stream_size->get(), (capture::StreamSize{32, 32}));
  ASSERT_TRUE(eventually([&] { return opens().size() >= 2; }));
  EXPECT_EQ(opens().back(), 1U);
  ASSERT_TRUE(eventually([&] { return logs.take().find("pipeline encode: 32x32") != std::string::npos; }));

  logs.take();
  const auto before = std::chrono::steady_clock::now();
  Pipeline::stop(std::move(p));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
  const std::string text = logs.take();
  const char* order[] = {"pipeline.stop: capture thread join bekleniyor", "pipeline.stop: capture thread bitti",
                         "pipeline.stop: encode thread join bekleniyor", "pipeline.stop: encode thread bitti",
                         "pipeline.stop: bitti"};
  std::size_t at = 0;
  for (const char* line : order) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }
  const auto written = track->samples().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(track->samples().size(), written);  // nothing runs after the stop
  EXPECT_EQ(ended.load(), 0) << "a stopped pipeline did not end by itself";
}

TEST_F(PipelineTest, FailedWriteEndsBothThreadsAndStopStillFinishes) {
  frames_forever();
  track->fail_next("transport closed");
  auto p = Pipeline::start(track, runtime.executor(), shared(), env());
  ASSERT_TRUE(eventually([&] { return logs.take().find("write_sample: transport closed") != std::string::npos; }));
  // The capture side does not go on grabbing the screen for nobody.
  ASSERT_TRUE(capture_goes_quiet());
  EXPECT_TRUE(eventually([&] { return ended.load() == 1; })) << "the session learns that its video is over";
  Pipeline::stop(std::move(p));
  const std::string text = logs.take();
  EXPECT_NE(text.find("pipeline.stop: encode thread bitti"), std::string::npos) << text;
  EXPECT_NE(text.find("pipeline.stop: bitti"), std::string::npos);
  EXPECT_EQ(ended.load(), 1);
}

TEST_F(PipelineTest, CaptureThreadPanicIsReportedAndTheRestStopsNormally) {
  device->after_script = []() -> GrabResult { fatal("grab exploded"); };
  auto p = Pipeline::start(track, runtime.executor(), shared(), env());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(device->mu);
    return device->grab_calls > 0;
  }));
  ASSERT_TRUE(eventually([&] { return ended.load() == 1; })) << "no frame comes any more";
  Pipeline::stop(std::move(p));
  const std::string text = logs.take();
  EXPECT_NE(text.find("ERROR quelbrin_agent_lib::pipeline] pipeline.stop: capture thread PANIC ile bitti"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pipeline.stop: encode thread bitti"), std::string::npos);
  EXPECT_NE(text.find("pipeline.stop: bitti"), std::string::npos);
}

TEST_F(PipelineTest, EncoderThatCannotBeCreatedEndsTheEncodeThreadAndTheCapture) {
  frames_forever();
  auto e = env();
  e.encoder_ops.open = [](encode::VideoCodec, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t) -> encode::VideoEncoder { fatal("openh264 kritik: test"); };
  auto p = Pipeline::start(track, runtime.executor(), shared(), e);
  ASSERT_TRUE(capture_goes_quiet());
  Pipeline::stop(std::move(p));
  const std::string text = logs.take();
  EXPECT_NE(text.find("pipeline.stop: capture thread bitti"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR quelbrin_agent_lib::pipeline] pipeline.stop: encode thread PANIC ile bitti"),
            std::string::npos);
  EXPECT_TRUE(track->samples().empty());
  EXPECT_EQ(ended.load(), 1);
}

// A transport that takes its time: each write is answered only after a while, so a stop
// finds the encode thread waiting for one.
class SlowTrack final : public VideoTrack {
 public:
  encode::VideoCodec codec() const override { return encode::VideoCodec::H264; }
  boost::asio::awaitable<Status> write_sample(const EncodedSample&) override {
    ++writes;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
    boost::system::error_code ec;
    auto wait = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));  // coroutine rule 1
    co_await std::move(wait);
    co_return Status::success();
  }
  std::atomic<int> writes{0};
};

TEST_F(PipelineTest, AStopWhileASampleIsOnItsWayIsNoEndOfItsOwn) {
  frames_forever();
  auto slow = std::make_shared<SlowTrack>();
  auto p = Pipeline::start(slow, runtime.executor(), shared(), env());
  ASSERT_TRUE(eventually([&] { return slow->writes.load() >= 1; }));
  Pipeline::stop(std::move(p));
  EXPECT_EQ(ended.load(), 0) << "the session's own stop was reported as the video ending by itself";
}

}  // namespace
}  // namespace quelbrin::pipeline
