#include <gtest/gtest.h>

#include "pipeline/capture_loop.hpp"
#include "platform/pipe.hpp"
#include "settings/stream_prefs.hpp"
#include "support/eventually.hpp"
#include "support/pipeline_fakes.hpp"
#include "support/scratch.hpp"

namespace quelbrin::pipeline {
namespace {

using capture::GrabResult;
using std::chrono::microseconds;
using std::chrono::milliseconds;

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

class CaptureLoopTest : public ::testing::Test {
 protected:
  CaptureLoop& loop() {
    auto [tx, rx] = make_unbounded<Json>();
    notice_rx_.emplace(std::move(rx));
    CaptureInputs in{screen, queue, stop.second, auto_fps, std::move(tx), stream_size};
    loop_.emplace(std::move(in), clock, std::make_unique<testing::FakeDevice>(device), host);
    return *loop_;
  }
  void frames_forever() {
    device->after_script = [] { return GrabResult::with_frame(testing::solid_frame(64, 64)); };
  }
  void fail_forever() {
    device->after_script = [] { return GrabResult::failed("DXGI: AccessDenied"); };
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    while (auto j = notice_rx_->try_recv()) {
      std::string code = (*j)["code"];
      if (j->contains("state")) code += ":" + (*j)["state"].get<std::string>();
      out.push_back(code);
    }
    return out;
  }
  std::size_t drain_queue() {
    std::size_t n = 0;
    while (queue->try_pop()) ++n;
    return n;
  }
  void run(int iterations) {
    for (int i = 0; i < iterations; ++i) ASSERT_TRUE(loop_->iteration());
  }

  testing::LogCapture logs;
  testing::StepClock clock;
  std::shared_ptr<testing::FakeDevice::Log> device = std::make_shared<testing::FakeDevice::Log>();
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>();
  std::pair<StopSender, StopReceiver> stop = make_stop_signal();
  U32Cell auto_fps = make_u32_cell(40);
  IndexCell screen = make_index_cell(0);
  std::shared_ptr<StreamSizeCell> stream_size = std::make_shared<StreamSizeCell>(capture::StreamSize{64, 64});
  std::optional<UnboundedReceiver<Json>> notice_rx_;
  std::optional<CaptureLoop> loop_;
};

TEST_F(CaptureLoopTest, FrameRateRulesSetTheInterval) {
  struct Case {
    std::uint32_t preferred, auto_rate;
    microseconds interval;
  };
  for (const Case c : {Case{0, 30, microseconds(25'000)}, Case{0, 75, microseconds(16'666)},
                       Case{1, 40, microseconds(1'000'000)}, Case{0, 50, microseconds(20'000)}}) {
    stream_settings.preferred_fps.set(c.preferred);
    auto_fps->store(c.auto_rate);
    frames_forever();
    loop();
    run(2);
    const auto before = loop_->deadline();
    run(1);
    EXPECT_EQ(loop_->deadline() - before, c.interval) << c.preferred << "/" << c.auto_rate;
  }
}

TEST_F(CaptureLoopTest, RateChangeRestartsTheScheduleAndAStallSendsNoBurst) {
  frames_forever();
  loop();
  run(3);
  auto_fps->store(55);
  const auto due = loop_->deadline();
  run(1);  // the schedule restarts from the instant this iteration ran
  EXPECT_EQ(loop_->deadline(), due + microseconds(18'181));

  auto_fps->store(40);
  run(1);
  clock.advance(milliseconds(200));  // the loop stalled
  clock.clear_sleeps();
  const auto frames = loop_->frames();
  run(4);
  EXPECT_EQ(loop_->frames(), frames + 4);
  // The late frame and a fresh start go at once, then 25 ms steps: eight missed frames are
  // not sent as a burst.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{milliseconds(25), milliseconds(25)}));
}

TEST_F(CaptureLoopTest, GrabFailuresReopenAtFiveAndFifteenAndTurnSecureAtThirty) {
  loop();
  logs.take();
  for (int i = 0; i < 4; ++i) device->grabs.push_back(GrabResult::failed("DXGI: AccessDenied"));
  device->grabs.push_back(GrabResult::no_new_frame());  // does not reset the count
  device->grabs.push_back(GrabResult::failed("DXGI: AccessDenied"));
  run(6);
  std::string text = logs.take();
  EXPECT_EQ(count(text, "yakalama: DXGI: AccessDenied"), 5U);
  EXPECT_EQ(count(text, "DXGI hata — capturer yenileniyor: DXGI: AccessDenied"), 1U);
  EXPECT_EQ(device->opens.size(), 2U);
  EXPECT_EQ(loop_->failures(), 5U);

  device->grabs.push_back(GrabResult::with_frame(testing::solid_frame(64, 64)));
  run(1);
  EXPECT_EQ(loop_->failures(), 0U);

  fail_forever();
  run(29);
  EXPECT_FALSE(loop_->secure());
  EXPECT_EQ(device->opens.size(), 4U);  // 5th and 15th
  run(1);
  EXPECT_TRUE(loop_->secure());
  text = logs.take();
  EXPECT_TRUE(contains(text, "WARN  quelbrin_agent_lib::pipeline] DXGI ardışık hata — secure moda düşülüyor: DXGI: "
                             "AccessDenied"));
}

TEST_F(CaptureLoopTest, FailureDelaysTheNextGrabBy50ms) {
  loop();
  device->grabs.push_back(GrabResult::failed("x"));
  const auto now = clock.steady_now();
  run(1);
  EXPECT_EQ(loop_->deadline(), now + milliseconds(50));
}

TEST_F(CaptureLoopTest, SecureFailNoticeComesAt30Or150DependingOnTheWayIn) {
  // Through 30 grab failures: the count starts at 30, so the next notice waits for 150.
  fail_forever();
  loop();
  run(30);
  ASSERT_TRUE(loop_->secure());
  run(119);
  EXPECT_TRUE(notices().empty());
  run(1);
  EXPECT_EQ(notices(), (std::vector<std::string>{"secure_capture_fail"}));
}

TEST_F(CaptureLoopTest, ALockedDesktopWithoutAWorkerKeepsTheVideoGoingFromTheCapturer) {
  frames_forever();
  host->state = DesktopState::Locked;
  loop();
  // The worker is still asked for, every 2 s (80 frames). The ask runs beside the loop and
  // one under way covers the next, so each is let end before the next falls due.
  auto requests = [&] {
    std::lock_guard lk(host->mu);
    return host->requests;
  };
  for (int asked = 1; asked <= 3; ++asked) {
    run(asked == 1 ? 1 : 80);
    EXPECT_TRUE(testing::eventually([&] { return requests() == asked; })) << asked;
  }
  run(39);
  EXPECT_EQ(requests(), 3);
  EXPECT_EQ(drain_queue(), 1U);
  EXPECT_EQ(loop_->frames(), 200U);
  EXPECT_EQ(device->grab_calls, 200U);
  EXPECT_EQ(notices(), (std::vector<std::string>{"session_state:locked"})) << "no secure_capture_fail";
  EXPECT_TRUE(contains(logs.take(), "masaüstü durumu: active → locked"));
  EXPECT_TRUE(loop_->secure());
}

TEST_F(CaptureLoopTest, ALockedDesktopWithoutAWorkerCountsCapturerFailuresAndNotifiesAt30) {
  fail_forever();
  host->state = DesktopState::Locked;
  loop();
  run(29);
  EXPECT_EQ(notices(), (std::vector<std::string>{"session_state:locked"}));
  run(1);
  EXPECT_EQ(notices(), (std::vector<std::string>{"secure_capture_fail"}));
  EXPECT_EQ(device->grab_calls, 30U);
  EXPECT_EQ(drain_queue(), 0U);
}

TEST_F(CaptureLoopTest, AStillScreenEnteringSecureModeWithoutAWorkerIsCapturedAfreshOnce) {
  device->grabs.push_back(GrabResult::with_frame(testing::solid_frame(64, 64)));
  auto* log = device.get();
  device->after_script = [log] {
    // Called under the device log's lock: a reopened capturer starts with the whole image.
    return log->opens.size() == 2 ? GrabResult::with_frame(testing::solid_frame(64, 64))
                                   : GrabResult::no_new_frame();
  };
  loop();
  run(1);
  ASSERT_EQ(drain_queue(), 1U);
  host->state = DesktopState::Locked;
  clock.advance(milliseconds(250));
  run(1);  // the frame of the user's desktop is dropped, and nothing new comes: reopen
  EXPECT_EQ(device->opens.size(), 2U);
  EXPECT_EQ(drain_queue(), 0U);
  run(5);
  EXPECT_EQ(device->opens.size(), 2U);
  EXPECT_EQ(drain_queue(), 1U);
}

TEST_F(CaptureLoopTest, SecureDesktopRoundTripThroughTheWorkersPipe) {
  frames_forever();
  host->request_result = Status::success();
  host->pipe_factory = [] {
    return Result<std::unique_ptr<CapturePipe>>(
        std::make_unique<testing::FakePipe>(testing::pipe_frame_bytes(32, 16, 32 * 16 * 4)));
  };
  loop();
  run(1);
  ASSERT_EQ(drain_queue(), 1U);
  const int draws_before = device->cursor_draws;

  host->state = DesktopState::Secure;
  clock.advance(milliseconds(250));
  run(1);
  EXPECT_EQ(notices(), (std::vector<std::string>{"session_state:secure", "secure_capture_on"}));
  auto f = queue->try_pop();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 32U);  // the worker's frame, as it came
  EXPECT_EQ(device->cursor_draws, draws_before);
  EXPECT_TRUE(contains(logs.take(), "QuelbrinCapture bağlandı (secure)"));
  EXPECT_TRUE(testing::eventually([&] { return logs.has("start_server: OK"); }));

  host->state = DesktopState::Active;
  clock.advance(milliseconds(250));
  const auto grabs = device->grab_calls;
  const auto opens = device->opens.size();
  run(1);
  EXPECT_EQ(notices(), (std::vector<std::string>{"session_state:active", "secure_capture_off"}));
  EXPECT_EQ(device->opens.size(), opens + 1);
  EXPECT_EQ(device->grab_calls, grabs + 1);  // the same iteration grabs again
  EXPECT_FALSE(loop_->secure());
  EXPECT_EQ(queue->try_pop()->width, 64U);
}

TEST_F(CaptureLoopTest, BrokenPipeIsClosedAndReconnectedByTheTwoSecondRule) {
  host->state = DesktopState::Secure;
  host->request_result = Status::success();
  host->pipe_factory = [] {
    return Result<std::unique_ptr<CapturePipe>>(
        std::make_unique<testing::FakePipe>(testing::pipe_frame_bytes(7681, 100, 0)));
  };
  loop();
  run(1);
  EXPECT_TRUE(contains(logs.take(), "WARN  quelbrin_agent_lib::pipeline] secure pipe: geçersiz kare boyutu 7681x100"));
  EXPECT_EQ(loop_->failures(), 0U);  // a read error is not counted
  run(10);
  EXPECT_EQ(host->pipe_opens, 1);
  clock.advance(std::chrono::seconds(2));
  run(1);
  EXPECT_EQ(host->pipe_opens, 2);
}

TEST_F(CaptureLoopTest, StopWhileTheWorkerIsSilentEndsTheLoopWithoutAWarning) {
  struct SilentPipe final : CapturePipe {
    StopSender stop;
    int reads = 0;
    explicit SilentPipe(StopSender s) : stop(std::move(s)) {}
    Result<std::size_t> read_some(std::span<std::uint8_t>, std::chrono::milliseconds) override {
      if (++reads == 3) stop.raise();  // the session stops while the read waits
      return std::size_t{0};
    }
  };
  host->state = DesktopState::Secure;
  host->request_result = Status::success();
  host->pipe_factory = [this] {
    return Result<std::unique_ptr<CapturePipe>>(std::make_unique<SilentPipe>(stop.first));
  };
  loop();
  logs.take();
  EXPECT_FALSE(loop_->iteration());
  EXPECT_FALSE(contains(logs.take(), "secure pipe"));
}

TEST_F(CaptureLoopTest, AWorkerThatSendsNothingGivesWayToTheCapturerAndIsAskedAgainLater) {
  // Takes the pipe and never writes: each read waits its whole slice. After a minute of
  // that it stops the session, so a loop that waits for ever fails instead of hanging.
  struct SilentPipe final : CapturePipe {
    testing::StepClock& clock;
    StopSender stop;
    SilentPipe(testing::StepClock& c, StopSender s) : clock(c), stop(std::move(s)) {}
    Result<std::size_t> read_some(std::span<std::uint8_t>, std::chrono::milliseconds timeout) override {
      clock.advance(timeout);
      if (++reads == 300) stop.raise();
      return std::size_t{0};
    }
    int reads = 0;
  };
  frames_forever();
  host->state = DesktopState::Locked;
  host->request_result = Status::success();
  host->pipe_factory = [this] {
    return Result<std::unique_ptr<CapturePipe>>(std::make_unique<SilentPipe>(clock, stop.first));
  };
  loop();
  const auto start = clock.steady_now();
  run(1);
  EXPECT_TRUE(contains(logs.take(), "WARN  quelbrin_agent_lib::pipeline] secure pipe: 3000 ms içinde kare gelmedi"));
  EXPECT_LE(clock.steady_now() - start, std::chrono::milliseconds(3100)) << "the wait is bounded";
  EXPECT_EQ(drain_queue(), 1U) << "the capturer's frame goes out in the same iteration";

  // The capturer carries the video; the worker is not asked for again at once.
  for (int i = 0; i < 40; ++i) {
    run(1);
    clock.advance(milliseconds(500));
  }
  EXPECT_EQ(host->pipe_opens, 1);
  EXPECT_EQ(drain_queue(), 1U);
  EXPECT_GE(loop_->frames(), 41U);
  clock.advance(std::chrono::seconds(10));
  run(1);
  EXPECT_EQ(host->pipe_opens, 2) << "asked again later";

  // The state poll goes on: back on the user's desktop the video is the capturer's again.
  host->state = DesktopState::Active;
  run(1);
  EXPECT_EQ(notices(), (std::vector<std::string>{"session_state:locked", "session_state:active", "secure_capture_off"}));
  EXPECT_FALSE(loop_->secure());
}

TEST_F(CaptureLoopTest, AServiceThatAcceptsAndNeverAnswersHoldsNoFrame) {
  // The real exchange with the service; the rest of the host is the fake's.
  struct RealServiceHost final : HostLink {
    std::shared_ptr<testing::FakeHost> fake;
    std::shared_ptr<HostLink> real = make_system_host_link();
    explicit RealServiceHost(std::shared_ptr<testing::FakeHost> f) : fake(std::move(f)) {}
    DesktopState current_desktop_state() override { return fake->current_desktop_state(); }
    Status request_secure_worker() override { return real->request_secure_worker(); }
    Result<std::unique_ptr<CapturePipe>> open_capture_pipe() override { return fake->open_capture_pipe(); }
  };
  auto server = platform::create_pipe_server(platform::kServiceCmdPipe, platform::PipeDirection::Duplex);
  ASSERT_TRUE(server.ok()) << server.error();
  frames_forever();
  host->state = DesktopState::Locked;
  auto in = [this] {
    auto [tx, rx] = make_unbounded<Json>();
    notice_rx_.emplace(std::move(rx));
    return CaptureInputs{screen, queue, stop.second, auto_fps, std::move(tx), stream_size};
  }();
  loop_.emplace(std::move(in), clock, std::make_unique<testing::FakeDevice>(device),
                std::make_shared<RealServiceHost>(host));

  run(1);  // asks, and the capturer's frame goes out
  auto accepted = server->accept(10'000);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  std::optional<platform::Pipe> conn(std::move(accepted).value());
  char buf[256];
  auto n = conn->read_some(buf, sizeof buf, 10'000);
  ASSERT_TRUE(n.ok() && *n > 0) << "the request reached the service";
  run(40);
  EXPECT_EQ(loop_->frames(), 41U);
  // Still waiting for its answer: a loop that waited would have given up on the service
  // (after 5 s) and hung up before going on.
  auto after = conn->read_some(buf, sizeof buf, 0);
  EXPECT_TRUE(!after.ok() && platform::Pipe::is_timeout(after.error())) << "the client hung up";
  conn.reset();  // the unanswered exchange ends, and with it the helper
  EXPECT_TRUE(testing::eventually([&] { return logs.has("start_server: servis boş yanıt"); }));
  loop_.reset();
}

TEST_F(CaptureLoopTest, AWorkerStartedByTheServicesAnswerIsTakenWithoutWaitingForTheNextAsk) {
  host->state = DesktopState::Secure;
  host->request_result = Status::success();
  int calls = 0;  // under the fake's lock
  host->pipe_factory = [&calls]() -> Result<std::unique_ptr<CapturePipe>> {
    // The worker the request starts comes up after the loop first looked for it.
    if (++calls == 1) return make_error("No such file or directory");
    return std::unique_ptr<CapturePipe>(
        std::make_unique<testing::FakePipe>(testing::pipe_frame_bytes(32, 16, 32 * 16 * 4)));
  };
  loop();
  run(1);
  ASSERT_EQ(host->pipe_opens, 1);
  ASSERT_TRUE(testing::eventually([&] { return logs.has("start_server: OK"); }));
  run(1);
  EXPECT_EQ(host->pipe_opens, 2);
  EXPECT_EQ(notices(), (std::vector<std::string>{"session_state:secure", "secure_capture_on"}));
}

TEST_F(CaptureLoopTest, EmptyStartHandsNothingOverAndRetriesIn2ms) {
  loop();
  const auto now = clock.steady_now();
  run(1);
  EXPECT_EQ(drain_queue(), 0U);
  EXPECT_EQ(loop_->deadline(), now + milliseconds(2));
  EXPECT_EQ(loop_->metrics().static_skipped, 1U);
}

TEST_F(CaptureLoopTest, StillScreenRepeatsTheLastRawFrameWithTheCursor) {
  device->grabs.push_back(GrabResult::with_frame(testing::solid_frame(64, 64)));
  loop();
  run(3);
  EXPECT_EQ(device->cursor_draws, 3);
  EXPECT_EQ(loop_->frames(), 3U);
  EXPECT_EQ(loop_->metrics().static_skipped, 2U);
  EXPECT_TRUE(contains(logs.take(), "yakalama çözünürlüğü: ham 64x64 → akış 64x64"));
}

TEST_F(CaptureLoopTest, HandedFramesCarryTheInstantTheirScreenWasRead) {
  // The repeats of a still screen stand for the screen at their own turn, not at the first read.
  device->grabs.push_back(GrabResult::with_frame(testing::solid_frame(64, 64)));
  loop();
  const auto start = clock.steady_now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(loop_->iteration());
    auto frame = queue->try_pop();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->captured, start + i * std::chrono::milliseconds(25)) << i;
  }
}

TEST_F(CaptureLoopTest, SlowEncoderCostsDroppedFramesNotWaiting) {
  frames_forever();
  loop();
  run(5);
  EXPECT_EQ(loop_->metrics().dropped, 4U);
  EXPECT_EQ(drain_queue(), 1U);
}

TEST_F(CaptureLoopTest, ScreenSwitchReopensAndKeepsTheQueuedFrame) {
  frames_forever();
  stream_size->set({32, 32});
  loop();
  run(1);
  device->grabs.push_back(GrabResult::failed("x"));
  run(1);
  ASSERT_EQ(loop_->failures(), 1U);
  screen->store(1);
  device->grabs.push_back(GrabResult::no_new_frame());
  run(1);
  EXPECT_TRUE(contains(logs.take(), "yakalama ekran değişti: 0 → 1"));
  EXPECT_EQ(device->opens, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(loop_->failures(), 0U);
  EXPECT_EQ(drain_queue(), 1U);  // the frame of screen 0 is still encoded
}

TEST_F(CaptureLoopTest, StopEndsTheLoop) {
  frames_forever();
  loop();
  run(1);
  stop.first.raise();
  EXPECT_FALSE(loop_->iteration());
}

TEST_F(CaptureLoopTest, FailureEnteredSecureModeReturnsWhenTheCapturerRecovers) {
  device->grabs.push_back(GrabResult::with_frame(testing::solid_frame(128, 128)));
  fail_forever();
  loop();
  run(31);
  ASSERT_TRUE(loop_->secure());
  drain_queue();
  // While on the worker side the kept raw frame is still repeated at the stream size.
  run(1);
  auto repeat = queue->try_pop();
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->width, 64U);

  device->after_script = [] { return GrabResult::with_frame(testing::solid_frame(64, 64)); };
  clock.advance(std::chrono::seconds(2));
  run(1);
  EXPECT_FALSE(loop_->secure());
  EXPECT_EQ(loop_->failures(), 0U);
}

}  // namespace
}  // namespace quelbrin::pipeline
