#include <gtest/gtest.h>

#include "capture/capturer.hpp"
#include "support/log_capture.hpp"
#include "platform/fake/screen.hpp"

namespace quelbrin::capture {
namespace {

using platform::DuplicationErrorKind;
using platform::fake::AcquireStep;
using Kind = GrabResult::Kind;

struct Fixture {
  platform::fake::Screen screen;
  testing::LogCapture logs;
  Fixture() {
    screen.monitor_list = {{0, 0, 32, 16, false}, {-40, 8, 40, 20, true}};
    screen.cursor_image = platform::CursorImage{-30, 12, 1, 1, 0, 0, {0xFF0000FFu}};
  }
};

TEST(Capturer, FallsBackToCopiesWhenDuplicationIsUnavailable) {
  Fixture fx;
  fx.screen.duplicator_error = "MIT-SHM yok";
  Capturer c = open_capturer(fx.screen, 1);
  EXPECT_EQ(c.kind(), Capturer::Kind::Gdi);
  EXPECT_TRUE(fx.logs.has("WARN  quelbrin_agent_lib::capture] DXGI kullanılamadı — GDI fallback"));

  GrabResult r = grab_frame(c);
  ASSERT_EQ(r.kind, Kind::Frame);
  EXPECT_EQ(r.frame.width, 40u);
  EXPECT_EQ(r.frame.height, 20u);
  ASSERT_TRUE(r.frame.well_formed());
  // The plain copy carries the cursor, placed relative to the monitor's negative origin.
  EXPECT_TRUE(r.frame.cursor_drawn);
  const std::uint8_t* p = r.frame.data.data() + (4 * 40 + 10) * 4;
  EXPECT_EQ(p[0], 0xFF);
  EXPECT_EQ(p[2], 0x00);
}

TEST(Capturer, CopiesReadTheDisplayListOncePerThreadUntilAGrabFails) {
  Fixture fx;
  fx.screen.duplicator_error = "no";
  Capturer c = open_capturer(fx.screen, 0);
  const int before = fx.screen.monitors_calls;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(grab_frame(c).kind, Kind::Frame);
  EXPECT_EQ(fx.screen.monitors_calls, before + 1);

  fx.screen.failing_grab_origins = {{0, 0}};
  GrabResult r = grab_frame(c);
  ASSERT_EQ(r.kind, Kind::Failed);
  EXPECT_EQ(r.error, "yakalama: kopya başarısız");
  fx.screen.failing_grab_origins.clear();
  ASSERT_EQ(grab_frame(c).kind, Kind::Frame);
  EXPECT_EQ(fx.screen.monitors_calls, before + 2);

  Capturer beyond = open_capturer(fx.screen, 3);
  r = grab_frame(beyond);
  EXPECT_EQ(r.kind, Kind::Failed);
  EXPECT_EQ(r.error, "geçersiz ekran indeksi: 3");

  fx.screen.monitors_error = "RandR bozuk";
  r = grab_frame(c);  // the failure above emptied the cache
  EXPECT_EQ(r.error, "ekran: RandR bozuk");
}

TEST(Capturer, DuplicationOutcomes) {
  Fixture fx;
  Capturer c = open_capturer(fx.screen, 1);
  ASSERT_EQ(c.kind(), Capturer::Kind::Duplication);
  EXPECT_TRUE(fx.logs.has("INFO  quelbrin_agent_lib::capture::dxgi] yakalama: DXGI duplication ekran 1 (origin -40,8)"));

  fx.screen.acquire_script = {AcquireStep::image(),
                              AcquireStep::sized(40, 20, 100),
                              AcquireStep::empty(),
                              AcquireStep::fail(DuplicationErrorKind::AccessDenied),
                              AcquireStep::fail(DuplicationErrorKind::Fail)};
  GrabResult r = grab_frame(c);
  ASSERT_EQ(r.kind, Kind::Frame);
  EXPECT_TRUE(r.frame.well_formed());
  EXPECT_EQ(r.frame.width, 40u);
  EXPECT_FALSE(r.frame.cursor_drawn);  // duplication frames come without the cursor

  EXPECT_EQ(grab_frame(c).kind, Kind::Discarded);
  EXPECT_TRUE(fx.logs.has("DXGI boyut uyumsuz: 40x20 ama 100 byte"));
  EXPECT_EQ(grab_frame(c).kind, Kind::NoNewFrame);
  r = grab_frame(c);
  EXPECT_EQ(r.error, "DXGI: AccessDenied");
  r = grab_frame(c);
  EXPECT_EQ(r.error, "DXGI: Fail(5: scripted)");
  // The script is used up: a still screen.
  EXPECT_EQ(grab_frame(c).kind, Kind::NoNewFrame);
}

TEST(Capturer, ErrorsOtherThanTimeoutReleaseTheDuplication) {
  Fixture fx;
  Capturer c = open_capturer(fx.screen, 0);
  fx.screen.events.clear();
  (void)grab_frame(c);  // time-out: kept
  fx.screen.acquire_script = {AcquireStep::fail(DuplicationErrorKind::AccessDenied)};
  (void)grab_frame(c);
  (void)grab_frame(c);  // acquires afresh before acquiring a frame
  EXPECT_EQ(fx.screen.events, (std::vector<std::string>{"acquire", "acquire", "release", "duplicate 0", "acquire"}));
}

TEST(Capturer, ScreenBeyondTheMonitorsFailsAsRefresh) {
  Fixture fx;
  Capturer c = open_capturer(fx.screen, 5);
  EXPECT_EQ(c.kind(), Capturer::Kind::Duplication);
  EXPECT_TRUE(fx.logs.has("yakalama: DXGI duplication ekran 5 (origin 0,0)"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(grab_frame(c).error, "DXGI: RefreshFailure");
}

TEST(Capturer, AccessLostRecovery) {
  {
    // Restored on the same source.
    Fixture fx;
    Capturer c = open_capturer(fx.screen, 1);
    fx.screen.acquire_script = {AcquireStep::fail(DuplicationErrorKind::AccessLost)};
    EXPECT_EQ(grab_frame(c).kind, Kind::NoNewFrame);
    EXPECT_TRUE(fx.logs.has("WARN  quelbrin_agent_lib::capture::dxgi] DXGI ACCESS_LOST — yeniden bağlanılıyor"));
    EXPECT_FALSE(fx.logs.has("yeniden açıldı"));
  }
  {
    // The same source cannot duplicate again: a new one replaces it.
    Fixture fx;
    Capturer c = open_capturer(fx.screen, 1);
    fx.screen.acquire_script = {AcquireStep::fail(DuplicationErrorKind::AccessLost), AcquireStep::image()};
    fx.screen.duplicate_failures = 1;
    fx.screen.events.clear();
    EXPECT_EQ(grab_frame(c).kind, Kind::NoNewFrame);
    EXPECT_TRUE(fx.logs.has("DXGI duplication yeniden açıldı (ekran 1)"));
    EXPECT_EQ(c.kind(), Capturer::Kind::Duplication);
    GrabResult r = grab_frame(c);
    ASSERT_EQ(r.kind, Kind::Frame);
    EXPECT_EQ(r.frame.width, 40u);
    EXPECT_EQ(fx.screen.events, (std::vector<std::string>{"acquire", "release", "duplicate 1", "open", "duplicate 0",
                                                          "release", "duplicate 1", "close", "acquire"}));
  }
  {
    // No new source either: the grab fails, the capturer stays a duplication one.
    Fixture fx;
    Capturer c = open_capturer(fx.screen, 1);
    fx.screen.acquire_script = {AcquireStep::fail(DuplicationErrorKind::AccessLost)};
    fx.screen.duplicate_failures = 1;
    fx.screen.duplicator_error = "MIT-SHM yok";
    GrabResult r = grab_frame(c);
    EXPECT_EQ(r.error, "DXGI access lost");
    EXPECT_TRUE(fx.logs.has("DXGI yeniden açma başarısız: MIT-SHM yok"));
    EXPECT_EQ(c.kind(), Capturer::Kind::Duplication);
  }
}

}  // namespace
}  // namespace quelbrin::capture
