#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "pipeline/encode_loop.hpp"
#include "settings/stream_prefs.hpp"
#include "support/pipeline_fakes.hpp"
#include "support/scratch.hpp"
#include "util/runtime.hpp"

namespace quelbrin::pipeline {
namespace {

using encode::VideoCodec;
using std::chrono::milliseconds;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(KeyframeInterval, ParsesUnsignedMillisecondsWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  for (const Case c : {Case{"+500", 500}, Case{"0", 0}, Case{"2000", 2000},
                       Case{"18446744073709551615", 18446744073709551615ULL}, Case{"", std::nullopt},
                       Case{"+", std::nullopt}, Case{"-", std::nullopt}, Case{"-5", std::nullopt},
                       Case{"1.5", std::nullopt}, Case{"12ab", std::nullopt}, Case{"++1", std::nullopt},
                       Case{" 5", std::nullopt}, Case{"18446744073709551616", std::nullopt},
                       Case{"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parse_keyframe_ms(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(KeyframeInterval, EnvironmentFallsBackTo2000) {
  ::unsetenv("QUELBRIN_KEYFRAME_MS");
  EXPECT_EQ(keyframe_interval_ms_from_env(), 2000U);
  ::setenv("QUELBRIN_KEYFRAME_MS", "abc", 1);
  EXPECT_EQ(keyframe_interval_ms_from_env(), 2000U);
  ::setenv("QUELBRIN_KEYFRAME_MS", "+750", 1);
  EXPECT_EQ(keyframe_interval_ms_from_env(), 750U);
}

// The floor is the narrow-link floor, not the image quality's lower bound: a session that
// follows its link below that bound must be able to take the encoder with it.
TEST(Retarget, MovesOnlyOnLargeChangesWithinTheClamp) {
  struct Case {
    std::uint32_t current, target;
    std::optional<std::uint32_t> next;
  };
  for (const Case c : {Case{7'000'000, 7'150'000, std::nullopt}, Case{5'000'000, 5'600'000, 5'600'000},
                       Case{8'000'000, 9'000'000, std::nullopt}, Case{5'000'000, 1'000'000, 1'000'000},
                       Case{2'500'000, 1'000'000, 1'000'000}, Case{5'000'000, 5'200'000, std::nullopt},
                       Case{5'000'000, 5'200'001, 5'200'001}, Case{1'000'000, 1'150'000, 1'150'000},
                       Case{1'000'000, 100'000, kLinkFloorBps}, Case{kLinkFloorBps, 0, std::nullopt}}) {
    EXPECT_EQ(retarget_bitrate(c.current, c.target), c.next) << c.current << " -> " << c.target;
  }
}

// Encoders that do what the script says, and remember what they were asked.
struct ScriptedEncoders {
  struct Open {
    VideoCodec codec;
    std::uint32_t w, h, fps, bitrate;
  };
  std::vector<Open> opens;
  std::vector<bool> forced;
  std::vector<bool> repeats;
  std::vector<std::uint32_t> retargets;
  std::deque<Result<encode::EncodedBytes>> results;
  std::optional<VideoCodec> opens_as;  // what every open really produces
  testing::StepClock* clock = nullptr;
  milliseconds encode_time{0};

  EncoderOps ops() {
    EncoderOps o;
    o.open = [this](VideoCodec c, std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bitrate) {
      opens.push_back({c, w, h, fps, bitrate});
      encode::VideoEncoder e{.backend = encode::Vp8Encoder{}, .width = w, .height = h, .fps = fps, .bitrate = bitrate};
      e.effective_codec = opens_as.value_or(c == VideoCodec::VP9 ? VideoCodec::VP8
                                            : c == VideoCodec::H265 ? VideoCodec::H264
                                                                    : c);
      return e;
    };
    o.encode = [this](encode::VideoEncoder&, std::uint32_t, std::uint32_t, std::span<const std::uint8_t>,
                      bool force, bool repeat) -> Result<encode::EncodedBytes> {
      forced.push_back(force);
      repeats.push_back(repeat);
      if (clock != nullptr) clock->advance(encode_time);
      if (results.empty()) return encode::EncodedBytes{1, 2, 3};
      auto r = std::move(results.front());
      results.pop_front();
      return r;
    };
    o.set_bitrate = [this](encode::VideoEncoder& e, std::uint32_t bitrate) {
      retargets.push_back(bitrate);
      e.bitrate = bitrate;
      return Status::success();
    };
    return o;
  }
};

class EncodeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUELBRIN_KEYFRAME_MS");
    encoders.clock = &clock;
  }

  EncodeLoop& loop(VideoCodec track_codec = VideoCodec::H264) {
    track = std::make_shared<testing::FakeTrack>(track_codec);
    shared.auto_fps = auto_fps;
    shared.target_bitrate = target_bitrate;
    shared.screen_index = make_index_cell(0);
    shared.stream_size = std::make_shared<StreamSizeCell>(capture::StreamSize{64, 64});
    EncodeInputs in{runtime.executor(), queue, stop.second, stop.first, track, keyframe, shared};
    loop_.emplace(std::move(in), clock, encoders.ops());
    return *loop_;
  }

  bool feed(capture::CapturedFrame f) {
    EXPECT_FALSE(queue->try_push(std::move(f)).has_value());
    return loop_->pass();
  }
  bool feed(std::uint32_t w = 64, std::uint32_t h = 64) { return feed(testing::solid_frame(w, h)); }

  testing::LogCapture logs;
  testing::StepClock clock;
  Runtime runtime{1, 1};
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>();
  std::pair<StopSender, StopReceiver> stop = make_stop_signal();
  KeyframeRequest keyframe;
  U32Cell auto_fps = make_u32_cell(40);
  U32Cell target_bitrate = make_u32_cell(5'000'000);
  PipelineShared shared;
  ScriptedEncoders encoders;
  std::shared_ptr<testing::FakeTrack> track;
  std::optional<EncodeLoop> loop_;
};

TEST_F(EncodeLoopTest, FirstFrameIsAKeyframeThenTheTimerAndRequestsDecide) {
  loop();
  EXPECT_TRUE(feed());
  clock.advance(milliseconds(1999));
  EXPECT_TRUE(feed());
  clock.advance(milliseconds(1));
  EXPECT_TRUE(feed());  // 2000 ms after the last forced one
  EXPECT_TRUE(feed());
  keyframe.request();
  EXPECT_TRUE(feed());
  EXPECT_EQ(encoders.forced, (std::vector<bool>{true, false, true, false, true}));
  EXPECT_FALSE(keyframe.pending());
}

TEST_F(EncodeLoopTest, ZeroIntervalForcesEveryFrame) {
  ::setenv("QUELBRIN_KEYFRAME_MS", "0", 1);
  loop();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(feed());
  EXPECT_EQ(encoders.forced, (std::vector<bool>{true, true, true}));
}

TEST_F(EncodeLoopTest, MalformedFramesAreDroppedBeforeTheEncoder) {
  loop();
  logs.take();
  EXPECT_TRUE(feed(testing::solid_frame(0, 64)));
  capture::CapturedFrame empty_data;
  empty_data.width = 64;
  empty_data.height = 64;  // the marker of a failed scale
  EXPECT_TRUE(feed(std::move(empty_data)));
  EXPECT_EQ(logs.take(), "");
  capture::CapturedFrame short_frame = testing::solid_frame(64, 64);
  short_frame.data = capture::FrameBuffer::from_bytes(std::vector<std::uint8_t>(10));
  EXPECT_TRUE(feed(std::move(short_frame)));
  EXPECT_TRUE(contains(logs.take(), "WARN  quelbrin_agent_lib::pipeline] kare atlandı: 64x64 ama 10 byte"));
  EXPECT_TRUE(encoders.opens.empty());
  EXPECT_TRUE(encoders.forced.empty());
}

TEST_F(EncodeLoopTest, ReopensOnlyForANewSizeAt60FpsAndTheCurrentBitrate) {
  loop();
  EXPECT_TRUE(feed());
  stream_settings.encoder_pref.set(2);  // a preference change alone keeps the encoder
  EXPECT_TRUE(feed());
  stream_settings.encoder_pref.set(0);
  target_bitrate->store(3'000'000);
  EXPECT_TRUE(feed(128, 64));
  ASSERT_EQ(encoders.opens.size(), 2U);
  EXPECT_EQ(encoders.opens[0].fps, 60U);
  EXPECT_EQ(encoders.opens[1].w, 128U);
  EXPECT_EQ(encoders.opens[1].bitrate, 3'000'000U);
  const std::string text = logs.take();
  EXPECT_TRUE(contains(text, "pipeline encode: 64x64 @ 5000 kbps"));
  EXPECT_TRUE(contains(text, "pipeline encode: 128x64 @ 3000 kbps"));
}

TEST_F(EncodeLoopTest, RetargetsTheOpenEncoderAtMostAsOftenAsNeeded) {
  loop();
  EXPECT_TRUE(feed());
  target_bitrate->store(100'000);
  EXPECT_TRUE(feed());
  EXPECT_TRUE(feed());
  target_bitrate->store(5'600'000);
  EXPECT_TRUE(feed());
  EXPECT_EQ(encoders.retargets, (std::vector<std::uint32_t>{kLinkFloorBps, 5'600'000}));
}

TEST_F(EncodeLoopTest, EncodeErrorReopensAndRetriesOnceAsKeyframe) {
  loop();
  EXPECT_TRUE(feed());
  encoders.results.push_back(make_error("boom"));
  EXPECT_TRUE(feed());
  EXPECT_TRUE(contains(logs.take(), "encode: boom — yeniden açılıyor"));
  EXPECT_EQ(encoders.opens.size(), 2U);
  EXPECT_EQ(encoders.forced, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(track->samples().size(), 2U);

  encoders.results.push_back(make_error("once"));
  encoders.results.push_back(make_error("twice"));
  EXPECT_TRUE(feed());  // the frame is lost, the loop goes on
  EXPECT_TRUE(contains(logs.take(), "encode retry: twice"));
  EXPECT_EQ(track->samples().size(), 2U);
  EXPECT_TRUE(feed());
  EXPECT_EQ(track->samples().size(), 3U);
}

TEST_F(EncodeLoopTest, OnlyTheSameBytesOfTheLastFrameCountAsARepeat) {
  loop();
  const capture::CapturedFrame still = testing::solid_frame(64, 64);
  EXPECT_TRUE(feed(still));
  EXPECT_TRUE(feed(still));                         // the capture's repeat shares the bytes
  EXPECT_TRUE(feed(testing::solid_frame(64, 64)));  // equal pixels, but a new grab
  EXPECT_TRUE(feed(still));                         // the frame before the last
  capture::CapturedFrame drawn = still;
  drawn.data.mutable_data()[0] ^= 1;  // a write to shared bytes copies them first
  EXPECT_TRUE(feed(drawn));
  encoders.results.push_back(make_error("boom"));
  EXPECT_TRUE(feed(drawn));  // the retry goes to a new encoder: never a repeat
  EXPECT_EQ(encoders.repeats, (std::vector<bool>{false, true, false, false, false, true, false}));
  EXPECT_EQ(track->samples().size(), 6U) << "a repeat is still encoded and sent";
}

TEST_F(EncodeLoopTest, EmptyOutputSendsNothingAndIsNotCounted) {
  loop();
  encoders.results.push_back(encode::EncodedBytes{});
  EXPECT_TRUE(feed());
  EXPECT_TRUE(track->samples().empty());
  EXPECT_EQ(loop_->metrics().sent, 0U);
  EXPECT_EQ(loop_->metrics().enc.size(), 1U);
  EXPECT_TRUE(feed());
  EXPECT_TRUE(contains(logs.take(), "ilk kare: 64x64, 3 byte"));
}

// Raises the stop signal after `after` unless stopped before: a pass that would wait for a
// frame nobody pushes then ends instead of hanging the test.
std::jthread raise_later(StopSender stop, std::chrono::milliseconds after) {
  return std::jthread([stop = std::move(stop), after](std::stop_token token) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, token, after, [] { return false; });
    if (!token.stop_requested()) stop.raise();
  });
}

TEST_F(EncodeLoopTest, AFrameTheEncoderGaveNothingForGoesToItOnceMoreAtOnce) {
  loop();
  encoders.results.push_back(encode::EncodedBytes{});  // the rate control skipped it
  encoders.results.push_back(encode::EncodedBytes{});  // and skipped it again
  EXPECT_TRUE(feed());
  {
    auto guard = raise_later(stop.first, std::chrono::seconds(2));
    EXPECT_TRUE(loop_->pass()) << "the same frame again, without waiting for the capture";
  }
  EXPECT_FALSE(stop.second.raised());
  // The first frame's keyframe is owed until a frame is coded; the retry is a repeat of the
  // very pixels.
  EXPECT_EQ(encoders.forced, (std::vector<bool>{true, true}));
  EXPECT_EQ(encoders.repeats, (std::vector<bool>{false, true}));
  EXPECT_TRUE(track->samples().empty());
  {
    // Offered once more only: the next pass waits for a frame of the capture's.
    auto guard = raise_later(stop.first, std::chrono::milliseconds(100));
    EXPECT_FALSE(loop_->pass());
  }
  EXPECT_EQ(encoders.forced.size(), 2U);
}

TEST_F(EncodeLoopTest, ANewerFrameTakesThePlaceOfOneTheEncoderGaveNothingFor) {
  loop();
  encoders.results.push_back(encode::EncodedBytes{});
  EXPECT_TRUE(feed());
  EXPECT_TRUE(feed());  // a new grab waits: it goes to the encoder, the skipped one is gone
  EXPECT_EQ(encoders.repeats, (std::vector<bool>{false, false}));
  EXPECT_EQ(track->samples().size(), 1U);
  auto guard = raise_later(stop.first, std::chrono::milliseconds(100));
  EXPECT_FALSE(loop_->pass()) << "a coded frame is not offered again";
  EXPECT_EQ(encoders.forced.size(), 2U);
}

TEST_F(EncodeLoopTest, AKeyframeStaysOwedUntilOneIsReallyCoded) {
  loop();
  EXPECT_TRUE(feed());  // the stream's first keyframe
  keyframe.request();   // a picture loss
  encoders.results.push_back(encode::EncodedBytes{});  // nothing for the forced frame
  encoders.results.push_back(encode::EncodedBytes{});  // nor for the newer one in its place
  EXPECT_TRUE(feed());
  EXPECT_TRUE(feed());
  EXPECT_TRUE(feed());  // coded at last: the keyframe
  EXPECT_TRUE(feed());
  EXPECT_EQ(encoders.forced, (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(track->samples().size(), 3U);
}

TEST_F(EncodeLoopTest, SampleDurationAndTargetFiguresFollowTheFrameRate) {
  loop();
  struct Case {
    std::uint32_t preferred, auto_rate;
    std::int64_t us;
    std::uint32_t fps;
  };
  for (const Case c : {Case{0, 30, 25'000, 40}, Case{0, 75, 16'666, 60}, Case{0, 55, 18'181, 55},
                       Case{1, 40, 1'000'000, 1}, Case{50, 60, 20'000, 50}}) {
    stream_settings.preferred_fps.set(c.preferred);
    auto_fps->store(c.auto_rate);
    EXPECT_TRUE(feed());
    EXPECT_EQ(track->samples().back().duration.count(), c.us);
    EXPECT_EQ(stream_settings.target_fps.get(), c.fps);
  }
  EXPECT_EQ(stream_settings.target_bitrate_kbps.get(), 5000U);
  const auto samples = track->samples();
  const auto& s = samples.back();
  EXPECT_EQ(*s.data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(s.timestamp, clock.system_now());
  EXPECT_EQ(s.packet_timestamp, 0U);
}

TEST_F(EncodeLoopTest, SampleCarriesHowLongBeforeItsHandOffTheScreenWasRead) {
  loop();
  encoders.encode_time = milliseconds(30);
  auto frame = testing::solid_frame(64, 64);
  frame.captured = clock.steady_now() - milliseconds(5);
  EXPECT_TRUE(feed(std::move(frame)));
  EXPECT_EQ(track->samples().back().capture_age, std::chrono::microseconds(35'000));
  // A frame that does not know when it was read gives no age.
  EXPECT_TRUE(feed());
  EXPECT_EQ(track->samples().back().capture_age, std::chrono::microseconds(0));
}

TEST_F(EncodeLoopTest, FailedWriteEndsTheLoopAndStopsTheCaptureSide) {
  loop();
  EXPECT_TRUE(feed());
  track->fail_next("DTLS transport closed");
  EXPECT_FALSE(feed());
  EXPECT_TRUE(contains(logs.take(), "WARN  quelbrin_agent_lib::pipeline] write_sample: DTLS transport closed"));
  EXPECT_TRUE(stop.second.raised());
  EXPECT_FALSE(loop_->pass());
}

// A write that never completes while the pipeline is stopped.
class StuckTrack final : public VideoTrack {
 public:
  explicit StuckTrack(StopSender stop) : stop_(std::move(stop)) {}
  encode::VideoCodec codec() const override { return encode::VideoCodec::H264; }
  boost::asio::awaitable<Status> write_sample(const EncodedSample&) override {
    stop_.raise();
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return Status::success();
  }

 private:
  StopSender stop_;
};

TEST_F(EncodeLoopTest, StopDuringAWriteEndsQuietly) {
  loop();
  EncodeInputs in{runtime.executor(), queue, stop.second, stop.first, std::make_shared<StuckTrack>(stop.first), keyframe,
                  shared};
  loop_.emplace(std::move(in), clock, encoders.ops());
  logs.take();
  EXPECT_FALSE(feed());
  const std::string text = logs.take();
  EXPECT_FALSE(contains(text, "write_sample")) << text;
  runtime.stop();
}

TEST_F(EncodeLoopTest, EncoderStaysOnTheTracksCodec) {
  stream_settings.encoder_pref.set(1);  // h264 now, but the session's track is VP8
  loop(VideoCodec::VP8);
  EXPECT_TRUE(feed());
  ASSERT_EQ(encoders.opens.size(), 1U);
  EXPECT_EQ(encoders.opens[0].codec, VideoCodec::VP8);

  stream_settings.encoder_pref.set(3);  // vp9 asks for what the VP8 track carries
  EXPECT_TRUE(feed(32, 32));
  EXPECT_EQ(encoders.opens[1].codec, VideoCodec::VP9);
}

TEST_F(EncodeLoopTest, StreamCodecThatNoLongerOpensStopsThePipeline) {
  stream_settings.encoder_pref.set(4);
  encoders.opens_as = VideoCodec::H264;  // AV1 opened for the probe, falls back at stream size
  loop(VideoCodec::AV1);
  EXPECT_FALSE(feed());
  EXPECT_TRUE(track->samples().empty());
  EXPECT_TRUE(stop.second.raised());
  EXPECT_TRUE(contains(logs.take(), "ERROR quelbrin_agent_lib::pipeline] encode: AV1"));
}

TEST_F(EncodeLoopTest, StageTimingLinesEveryLogPeriodAndTheBudgetWarning) {
  shared.log_period = 2;
  loop();
  encoders.encode_time = milliseconds(20);
  EXPECT_TRUE(feed());
  EXPECT_FALSE(contains(logs.take(), "pipeline p95"));
  EXPECT_TRUE(feed());
  const std::string text = logs.take();
  // Only the encode thread's own stages: capture and scaling are the capture line's.
  EXPECT_TRUE(contains(text, "INFO  quelbrin_agent_lib::pipeline::metrics] pipeline p95(ms): enc=20.0 send=")) << text;
  EXPECT_FALSE(contains(text, "cap=")) << text;
  EXPECT_TRUE(contains(text, "| gönderilen=2 düşürülen=0\n")) << text;
  EXPECT_TRUE(contains(text, "WARN  quelbrin_agent_lib::pipeline::metrics] pipeline p95 20.0 ms > 16 ms bütçesi — FPS "
                             "düşebilir (docs/10)"));
}

TEST_F(EncodeLoopTest, RaisedStopEndsTheWaitForAFrame) {
  loop();
  stop.first.raise();
  EXPECT_FALSE(loop_->pass());
  EXPECT_TRUE(encoders.forced.empty());
}

}  // namespace
}  // namespace quelbrin::pipeline
