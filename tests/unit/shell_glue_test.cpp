#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "app/setup.hpp"
#include "app/shell_glue.hpp"
#include "app/tray.hpp"
#include "core/signaling_context.hpp"
#include "platform/fake/shell.hpp"
#include "support/scratch.hpp"
#include "session/session_manager.hpp"
#include "core/services.hpp"
#include "support/signaling_fakes.hpp"

namespace quelbrin {
namespace {

using testing::AgentFixture;
using testing::eventually;
using Calls = std::vector<std::string>;

struct GlueFixture : AgentFixture {
  platform::fake::Shell windows;

  GlueFixture() {
    EXPECT_TRUE(windows.create_window(main_window_spec(), on_window_event_handler).ok());
    app.state->manage(std::make_shared<WindowHost>(WindowHost{&windows}));
  }
  ~GlueFixture() { runtime.stop(); }
  platform::fake::Window& main() { return *windows.main; }

  // A registered context whose connection has a manager with `sessions` live sessions.
  std::shared_ptr<SessionManager> connect(int sessions) {
    auto ctx = make_signaling_context("123456789", "h", {"wss://x/ws", "fallback", {}, {}, false}, "/x");
    register_signaling_context(app, ctx);
    auto manager = std::make_shared<SessionManager>();
    {
      auto map = manager->sessions.try_write();
      for (int i = 0; i < sessions; ++i) (**map)["v" + std::to_string(i)] = std::make_shared<AsyncMutex<WebRtcSession>>();
    }
    **ctx->manager_slot->try_write() = manager;
    return manager;
  }
};

TEST(MainWindow, AttributesOfTheWindow) {
  auto spec = main_window_spec();
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.title, "Quelbrin");
  EXPECT_EQ(std::make_pair(spec.width, spec.height), std::make_pair(520, 640));
  EXPECT_EQ(std::make_pair(spec.min_width, spec.min_height), std::make_pair(400, 520));
}

TEST(ShowMainWindow, FocusesAHiddenWindowUnlessAViewerSessionIsSeen) {
  struct Case {
    const char* name;
    bool visible;
    int context;  // -1: none registered, else live sessions on a connected manager
    bool hold_slot, hold_map, focus;
  };
  const std::vector<Case> cases = {
      {"no context yet", false, -1, false, false, true},
      {"empty session map", false, 0, false, false, true},
      {"live session", false, 1, false, false, false},
      {"slot busy counts as no session", false, 1, true, false, true},
      {"map busy counts as no session", false, 1, false, true, true},
      {"already visible keeps the focus as it is", true, -1, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlueFixture f;
    f.main().visible = c.visible;
    f.main().minimised = true;
    std::shared_ptr<SessionManager> manager;
    if (c.context >= 0) manager = f.connect(c.context);
    std::optional<ManagerSlot::WriteGuard> slot_hold;
    std::optional<AsyncRwLock<SessionMap>::WriteGuard> map_hold;
    if (c.hold_slot) slot_hold.emplace(*signaling_context_lookup(f.app)->manager_slot->try_write());
    if (c.hold_map) map_hold.emplace(*manager->sessions.try_write());

    show_main_window(f.app);
    Calls expected = {"unminimise", "show"};
    if (c.focus) expected.push_back("focus");
    EXPECT_EQ(f.main().take_calls(), expected);
    EXPECT_TRUE(f.main().visible);
    EXPECT_FALSE(f.main().minimised);
  }
}

TEST(ShowMainWindow, FailedVisibilityQueryCountsAsHidden) {
  GlueFixture f;
  f.main().visible = true;
  f.main().fail_queries = true;
  show_main_window(f.app);
  EXPECT_EQ(f.main().take_calls(), (Calls{"unminimise", "show", "focus"}));
}

// The visibility question waits for the event loop when asked from elsewhere: the signaling
// strand and the io threads hand the whole decision to the loop instead of waiting on it.
TEST(ShowMainWindow, ShowingAndPromptRaisingRunOnTheEventLoop) {
  for (auto raise : {show_main_window, raise_main_window_for_prompt}) {
    GlueFixture f;
    f.windows.hold_tasks = true;
    raise(f.app);
    EXPECT_EQ(f.main().take_calls(), Calls{}) << "nothing asked of the window before the loop runs";
    f.windows.run_held_tasks();
    Calls calls = f.main().take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "focus"), calls.end());
    EXPECT_TRUE(f.main().visible);
  }
}

TEST(ShowMainWindow, MissingWindowOnlyWarns) {
  testing::LogCapture log;
  AgentFixture f;
  show_main_window(f.app);
  EXPECT_NE(log.take().find("WARN  quelbrin_agent_lib] ana pencere (main) bulunamadı"), std::string::npos);
}

// A consent prompt must be seen: the window comes up whatever runs, and takes the focus only
// when it was hidden (a visible window keeps the user's focus where it is); a live session
// does not hold the focus back as it does for show_main_window.
TEST(PromptRaise, OnlyAHiddenWindowGetsTheFocus) {
  struct Case {
    const char* name;
    bool visible, fail_queries;
    int live_sessions;  // -1: no context registered
    bool focus;
  };
  const std::vector<Case> cases = {
      {"hidden", false, false, -1, true},
      {"visible", true, false, -1, false},
      {"visible with a live session", true, false, 1, false},
      {"hidden with a live session", false, false, 1, true},
      {"a failed query counts as hidden", true, true, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GlueFixture f;
    f.main().visible = c.visible;
    f.main().minimised = true;
    f.main().fail_queries = c.fail_queries;
    if (c.live_sessions >= 0) f.connect(c.live_sessions);
    raise_main_window_for_prompt(f.app);
    Calls expected = {"show", "unminimise"};
    if (c.focus) expected.push_back("focus");
    EXPECT_EQ(f.main().take_calls(), expected);
    EXPECT_TRUE(f.main().visible);
    EXPECT_FALSE(f.main().minimised);
  }
}

TEST(PromptRaise, WithoutAWindowNothingIsLogged) {
  testing::LogCapture log;
  AgentFixture f;
  raise_main_window_for_prompt(f.app);
  EXPECT_EQ(log.take(), "");
}

TEST(WindowEvents, CloseAndMinimiseHideTheWindow) {
  GlueFixture f;
  f.main().visible = true;
  EXPECT_TRUE(f.windows.deliver(platform::WindowEventKind::CloseRequested)) << "the close is prevented";
  EXPECT_EQ(f.main().take_calls(), (Calls{"hide"}));

  f.main().visible = true;
  EXPECT_FALSE(f.windows.deliver(platform::WindowEventKind::Resized));
  EXPECT_TRUE(f.main().take_calls().empty()) << "a plain resize does nothing";

  f.main().minimised = true;
  EXPECT_FALSE(f.windows.deliver(platform::WindowEventKind::Resized));
  EXPECT_EQ(f.main().take_calls(), (Calls{"hide", "unminimise"}));
  EXPECT_FALSE(f.main().visible);
  EXPECT_FALSE(f.main().minimised) << "the next show brings it back in its normal state";

  f.main().fail_queries = true;
  EXPECT_FALSE(f.windows.deliver(platform::WindowEventKind::Resized));
  EXPECT_TRUE(f.main().take_calls().empty()) << "a failed query counts as not minimised";
}

TEST(SecondInstance, BringsTheWindowForward) {
  GlueFixture f;
  on_second_instance(f.app, {"/usr/bin/quelbrin-agent", "--x"}, "/home/u");
  EXPECT_EQ(f.main().take_calls(), (Calls{"unminimise", "show", "focus"}));
}

TEST(Tray, SpecAndMenuActions) {
  GlueFixture f;
  ASSERT_TRUE(build_tray(f.app).ok());
  const auto& spec = f.windows.tray;
  EXPECT_EQ(spec.id, "quelbrin-main");
  EXPECT_EQ(spec.tooltip, "Quelbrin — tıkla: göster");
  ASSERT_EQ(spec.items.size(), 3u);
  EXPECT_EQ(spec.items[0].id + "=" + spec.items[0].text, "show=Göster");
  EXPECT_EQ(spec.items[1].id + "=" + spec.items[1].text, "end_session=Oturumu Sonlandır");
  EXPECT_EQ(spec.items[2].id + "=" + spec.items[2].text, "quit=Çıkış");
  EXPECT_FALSE(spec.menu_on_left_click);

  spec.on_menu_event("show");
  EXPECT_EQ(f.main().take_calls(), (Calls{"unminimise", "show", "focus"}));
  spec.on_menu_event("bogus");
  EXPECT_TRUE(f.main().take_calls().empty());
  EXPECT_TRUE(f.shell->exit_codes.empty());
  spec.on_menu_event("quit");
  EXPECT_EQ(f.shell->exit_codes, std::vector<int>{0});
}

TEST(Tray, OnlyReleasedLeftClicksAndLeftDoubleClicksShowTheWindow) {
  using E = platform::TrayIconEvent;
  using B = platform::TrayButton;
  using S = platform::TrayButtonState;
  struct Case {
    E event;
    bool shows;
  };
  const std::vector<Case> cases = {
      {{E::Kind::Click, B::Left, S::Up}, true},       {{E::Kind::Click, B::Left, S::Down}, false},
      {{E::Kind::DoubleClick, B::Left, S::Up}, true}, {{E::Kind::Click, B::Right, S::Up}, false},
      {{E::Kind::DoubleClick, B::Right, S::Up}, false}, {{E::Kind::Click, B::Middle, S::Up}, false},
      {{E::Kind::Enter, B::Left, S::Up}, false},      {{E::Kind::Move, B::Left, S::Up}, false},
      {{E::Kind::Leave, B::Left, S::Up}, false},
  };
  GlueFixture f;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    on_tray_icon_event_handler(f.app, cases[i].event);
    EXPECT_EQ(!f.main().take_calls().empty(), cases[i].shows);
  }
}

TEST(Tray, EndSessionEndsAllSessionsOfTheLiveConnectionOnly) {
  GlueFixture f;
  auto sessions = std::make_shared<testing::FakeSessions>();
  ASSERT_TRUE(register_session_services(f.app, sessions));

  f.run(end_session_task(f.app));
  EXPECT_TRUE(sessions->snapshot().empty()) << "no context registered yet";

  auto manager = f.connect(0);
  {
    auto slot = signaling_context_lookup(f.app)->manager_slot->try_write();
    **slot = nullptr;
  }
  f.run(end_session_task(f.app));
  EXPECT_TRUE(sessions->snapshot().empty()) << "reconnecting: empty slot";

  **signaling_context_lookup(f.app)->manager_slot->try_write() = manager;
  f.run(end_session_task(f.app));
  auto calls = sessions->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "end_all");
  EXPECT_EQ(calls[0].manager, manager.get());
  EXPECT_TRUE(calls[0].hangup);
}

TEST(Setup, RunsItsStepsAndStartsTheRunLoopAfterTheWindowIsShown) {
  testing::ScratchDir home;
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  unsetenv("QUELBRIN_SKIP_RELAY_PICKER");
  GlueFixture f;
  f.script.preferred = PreferredRelay{"p", "wss://p.example/ws", std::nullopt, false};
  f.app.state->manage(f.script.make(f.clock));

  ASSERT_TRUE(setup_app(f.app).ok());
  auto state = f.app.state->get<AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->config_dir, home.path() / "com.quelbrin.agent");
  EXPECT_EQ(testing::read_file(state->config_dir / "device-id"), state->device_id);
  EXPECT_TRUE(relay_gate_lookup(f.app));
  EXPECT_TRUE(f.windows.tray_built);
  EXPECT_EQ(f.main().take_calls(), (Calls{"unminimise", "show", "focus"}));
  ASSERT_TRUE(eventually([&] { return f.script.session_count() > 0; }));
  auto first = f.shell->events_named("agent-status").front();
  EXPECT_NE(first.payload.find("\"deviceId\":\"" + state->device_id + "\""), std::string::npos);
}

TEST(Setup, FailsOnAnUnreadableDeviceId) {
  testing::ScratchDir home;
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  std::filesystem::create_directories(home / "com.quelbrin.agent");
  testing::write_file(home.path() / "com.quelbrin.agent" / "device-id", "\xff");
  GlueFixture f;
  f.app.state->manage(f.script.make(f.clock));
  Status st = setup_app(f.app);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(f.main().take_calls().empty()) << "the window is not shown after a failed step";
  EXPECT_EQ(f.script.session_count(), 0);
}

TEST(Setup, ATrayThatCannotBeMadeIsALogLineAndTheAgentRunsOn) {
  testing::ScratchDir home;
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  unsetenv("QUELBRIN_SKIP_RELAY_PICKER");
  testing::LogCapture logs;
  GlueFixture f;
  f.windows.fail_tray = true;
  f.script.preferred = PreferredRelay{"p", "wss://p.example/ws", std::nullopt, false};
  f.app.state->manage(f.script.make(f.clock));
  ASSERT_TRUE(setup_app(f.app).ok());
  EXPECT_NE(logs.take().find("tepsi simgesi oluşturulamadı: tray: no default window icon"), std::string::npos);
  EXPECT_EQ(f.main().take_calls(), (Calls{"unminimise", "show", "focus"}));
  EXPECT_TRUE(eventually([&] { return f.script.session_count() > 0; }));
}

}  // namespace
}  // namespace quelbrin
