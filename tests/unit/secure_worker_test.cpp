#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/gdi.hpp"
#include "pipeline/host_link.hpp"
#include "pipeline/stop_signal.hpp"
#include "platform/fake/desktop.hpp"
#include "service/secure_worker.hpp"
#include "support/eventually.hpp"

namespace quelbrin::service {
namespace {

TEST(WorkerOptions, FpsAndScreenTable) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t fps;
    std::uint64_t screen;
  };
  const std::vector<Case> cases = {
      {{"agent", "--server"}, 40, 0},
      {{"agent", "--server", "--fps", "30"}, 40, 0},
      {{"agent", "--server", "--fps", "60"}, 60, 0},
      {{"agent", "--server", "--fps", "+55"}, 55, 0},
      {{"agent", "--server", "--fps", "41"}, 41, 0},
      {{"agent", "--server", "--fps", "abc"}, 40, 0},
      {{"agent", "--server", "--fps", "-5"}, 40, 0},
      {{"agent", "--server", "--fps", "4294967296"}, 40, 0},
      {{"agent", "--server", "--fps"}, 40, 0},
      {{"agent", "--server", "--fps", "4294967295"}, 60, 0},  // capped
      {{"agent", "--server", "--fps", "50", "--fps", "59"}, 50, 0},
      {{"agent", "--server", "--screen", "1"}, 40, 1},
      {{"agent", "--server", "--screen", "x", "--fps", "45"}, 45, 0},
      {{"agent", "--server", "--screen", "18446744073709551615"}, 40, 18446744073709551615ull},
      {{"agent", "--server", "--screen", "18446744073709551616"}, 40, 0},
  };
  for (const auto& c : cases) {
    WorkerOptions o = parse_worker_options(c.args);
    std::string line;
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(o.fps, c.fps) << line;
    EXPECT_EQ(o.screen, c.screen) << line;
  }
  EXPECT_EQ(tick_interval(40).count(), 25000);
  EXPECT_EQ(tick_interval(30).count(), 25000);
  EXPECT_EQ(tick_interval(60).count(), 16666);
}

TEST(WorkerPipe, HeaderIsLittleEndian) {
  auto h = encode_pipe_header(1920, 0x01020304);
  const std::uint8_t want[8] = {0x80, 0x07, 0, 0, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(h.data(), want, 8), 0);
}

// A desktop of one or two monitors whose pixels encode their coordinates.
class FakeScreen final : public platform::Screen {
 public:
  std::vector<platform::Monitor> mons{{0, 0, 64, 48, true}};
  bool fail_grabs = false;
  int grabs = 0;
  std::uint8_t shade = 10;

  Result<std::vector<platform::Monitor>> monitors() override { return mons; }
  Status grab_rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                   std::span<std::uint8_t> bgra) override {
    ++grabs;
    if (fail_grabs) return make_error("grab failed");
    if (bgra.size() != std::size_t{w} * h * 4) return make_error("bad buffer");
    for (std::uint32_t r = 0; r < h; ++r) {
      for (std::uint32_t c = 0; c < w; ++c) {
        std::uint8_t* p = &bgra[(std::size_t{r} * w + c) * 4];
        p[0] = static_cast<std::uint8_t>(x + static_cast<std::int32_t>(c));
        p[1] = static_cast<std::uint8_t>(y + static_cast<std::int32_t>(r));
        p[2] = shade;
        p[3] = 255;
      }
    }
    return {};
  }
  Result<std::optional<platform::CursorImage>> cursor() override { return std::optional<platform::CursorImage>(); }
  Result<std::unique_ptr<platform::Duplicator>> open_duplicator() override { return make_error("no duplication"); }
};

class RecordingSink final : public FrameSink {
 public:
  bool fail = false;
  std::vector<capture::CapturedFrame> frames;
  Status write_frame(const capture::CapturedFrame& f) override {
    if (fail) return make_error("broken pipe");
    frames.push_back(f);
    return {};
  }
};

class WorkerTick : public ::testing::Test {
 protected:
  void SetUp() override { capture::clear_screen_list_cache(); }
  FakeScreen screen;
  platform::fake::DesktopProbe desktop;
  ManualClock clock;
  RecordingSink sink;
};

TEST_F(WorkerTick, SendsFramesAtStreamSizeAndRepeatsWhenIdle) {
  CapturePipeServer s({40, 0}, screen, desktop, clock);
  s.begin_connection();
  EXPECT_EQ(s.tick(sink), CapturePipeServer::TickOutcome::Sent);
  EXPECT_EQ(s.previous_state(), platform::DesktopState::Active);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].width, 64u);
  EXPECT_EQ(sink.frames[0].height, 48u);
  EXPECT_TRUE(sink.frames[0].well_formed());
  ASSERT_TRUE(s.target().has_value());
  EXPECT_EQ(*s.target(), (capture::StreamSize{64, 48}));

  // Every tick sends, changed or not.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.tick(sink), CapturePipeServer::TickOutcome::Sent);
  EXPECT_EQ(sink.frames.size(), 4u);
  EXPECT_EQ(sink.frames[3].data.bytes()[0], sink.frames[0].data.bytes()[0]);
}

TEST_F(WorkerTick, FirstFrameFixesTheTargetForTheConnection) {
  screen.mons = {{0, 0, 2560, 1440, true}};
  CapturePipeServer s({40, 0}, screen, desktop, clock);
  s.begin_connection();
  ASSERT_EQ(s.tick(sink), CapturePipeServer::TickOutcome::Sent);
  EXPECT_EQ(*s.target(), (capture::StreamSize{1920, 1080}));
  EXPECT_EQ(sink.frames[0].width, 1920u);
  // The captured size changes later: still scaled to the fixed target.
  screen.mons = {{0, 0, 1280, 720, true}};
  desktop.state = platform::DesktopState::Locked;  // forces a fresh grab of the new size
  ASSERT_EQ(s.tick(sink), CapturePipeServer::TickOutcome::Sent);
  EXPECT_EQ(sink.frames[1].width, 1920u);
  EXPECT_EQ(sink.frames[1].height, 1080u);
}

TEST_F(WorkerTick, LockedDesktopUsesPlainGrabsOfTheChosenScreen) {
  screen.mons = {{0, 0, 64, 48, true}, {-32, 0, 32, 16, false}};
  desktop.state = platform::DesktopState::Locked;
  CapturePipeServer s({40, 1}, screen, desktop, clock);
  s.begin_connection();
  ASSERT_EQ(s.tick(sink), CapturePipeServer::TickOutcome::Sent);
  EXPECT_EQ(s.previous_state(), platform::DesktopState::Locked);
  EXPECT_EQ(sink.frames[0].width, 32u);
  EXPECT_EQ(sink.frames[0].data.bytes()[0], static_cast<std::uint8_t>(-32));
}

TEST_F(WorkerTick, NothingToSendAndLostReader) {
  screen.fail_grabs = true;
  desktop.state = platform::DesktopState::Secure;
  CapturePipeServer s({40, 0}, screen, desktop, clock);
  s.begin_connection();
  EXPECT_EQ(s.tick(sink), CapturePipeServer::TickOutcome::NothingToSend);
  EXPECT_TRUE(sink.frames.empty());

  screen.fail_grabs = false;
  ASSERT_EQ(s.tick(sink), CapturePipeServer::TickOutcome::Sent);
  sink.fail = true;
  EXPECT_EQ(s.tick(sink), CapturePipeServer::TickOutcome::ReaderLost);
  EXPECT_FALSE(s.target().has_value()) << "the next reader starts with a new target";
  // The desktop state survives the lost reader: no new change line needed.
  EXPECT_EQ(s.previous_state(), platform::DesktopState::Secure);
}

// The pacer's one sleep must end exactly at t0 + 20 ms (50 fps): still asleep 1 ms before,
// awake at it. A late wake-up is released by a large step, so a fault fails and never hangs.
TEST_F(WorkerTick, PacingSleepsTheRestOfTheInterval) {
  using std::chrono::milliseconds;
  for (milliseconds spent : {milliseconds(0), milliseconds(5), milliseconds(19)}) {
    SCOPED_TRACE(spent.count());
    CapturePipeServer s({50, 0}, screen, desktop, clock);
    auto t0 = clock.steady_now();
    clock.advance(spent);
    std::atomic<bool> done{false};
    std::thread pacer([&] {
      s.pace(t0);
      done = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() == 1 || done; }));
    clock.advance(milliseconds(19) - spent);
    EXPECT_EQ(clock.sleepers(), 1u) << "woke before the interval was over";
    EXPECT_FALSE(done);
    clock.advance(milliseconds(1));
    EXPECT_TRUE(testing::eventually([&] { return done.load(); })) << "still asleep at the end of the interval";
    if (!done) clock.advance(std::chrono::hours(1));
    pacer.join();
    EXPECT_EQ(clock.steady_now() - t0, milliseconds(20));
  }
}

TEST_F(WorkerTick, PacingAfterAFullIntervalDoesNotSleep) {
  CapturePipeServer s({50, 0}, screen, desktop, clock);
  auto t0 = clock.steady_now();
  clock.advance(std::chrono::milliseconds(25));
  std::atomic<bool> done{false};
  std::thread pacer([&] {
    s.pace(t0);
    done = true;
  });
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
  EXPECT_EQ(clock.sleepers(), 0u);
  if (!done) clock.advance(std::chrono::hours(1));
  pacer.join();
}

TEST(GdiGrab, RejectsEmptySizes) {
  FakeScreen screen;
  auto r = gdi_grab_desktop(screen, 0, 0, 0, 10);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "geçersiz boyut");
  screen.fail_grabs = true;
  EXPECT_FALSE(gdi_grab_desktop(screen, 0, 0, 4, 4).ok());
}

}  // namespace
}  // namespace quelbrin::service

namespace quelbrin::service {
namespace {

// The worker's writer and the capture loop's reader agree on the pipe, frame after frame,
// and the reader going away is seen by the worker as a lost reader.
TEST_F(WorkerTick, CaptureLoopReadsWhatTheWorkerWrites) {
  auto server = platform::create_pipe_server(platform::kCapturePipe, platform::PipeDirection::Outbound);
  ASSERT_TRUE(server.ok()) << server.error();
  auto link = pipeline::make_system_host_link();
  auto reader = link->open_capture_pipe();
  ASSERT_TRUE(reader.ok()) << reader.error();
  auto conn = server->accept(2000);
  ASSERT_TRUE(conn.ok()) << conn.error();

  CapturePipeServer s({40, 0}, screen, desktop, clock);
  s.begin_connection();
  PipeFrameSink pipe_sink(*conn);
  auto [stop_tx, stop_rx] = pipeline::make_stop_signal();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(s.tick(pipe_sink), CapturePipeServer::TickOutcome::Sent);
    auto frame = pipeline::read_pipe_frame(**reader, stop_rx);
    ASSERT_TRUE(frame.ok()) << frame.error();
    EXPECT_EQ(frame->width, 64u);
    EXPECT_EQ(frame->height, 48u);
    ASSERT_TRUE(frame->well_formed());
    EXPECT_EQ(frame->data.bytes()[4 * 5], 5);   // blue holds the column
    EXPECT_EQ(frame->data.bytes()[2], 10);      // red holds the shade
  }
  reader->reset();
  CapturePipeServer::TickOutcome last = CapturePipeServer::TickOutcome::Sent;
  for (int i = 0; i < 50 && last == CapturePipeServer::TickOutcome::Sent; ++i) last = s.tick(pipe_sink);
  EXPECT_EQ(last, CapturePipeServer::TickOutcome::ReaderLost);
}

}  // namespace
}  // namespace quelbrin::service
