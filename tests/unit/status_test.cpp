#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/signaling_context.hpp"
#include "core/status.hpp"
#include "session/manager_status.hpp"
#include "session/session_manager.hpp"
#include "support/fake_shell.hpp"

namespace quelbrin {
namespace {

SignalingTarget fallback_target() { return {"wss://127.0.0.1:8443/ws", target_source::kFallback, {}, {}, false}; }

std::shared_ptr<SignalingContext> test_context(SignalingTarget target = fallback_target()) {
  return make_signaling_context("123456789", "host1", std::move(target), "/tmp/cfg");
}

struct ManagerFixture {
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  std::shared_ptr<SessionManager> manager = std::make_shared<SessionManager>();
  ManagerFixture(std::shared_ptr<SignalingContext> ctx = test_context()) {
    manager->app.shell = shell;
    manager->app.state = std::make_shared<StateRegistry>();
    manager->context = std::move(ctx);
  }
  void add_viewer(const std::string& id, const std::string& op) {
    auto names = manager->operator_names.try_write();
    ASSERT_TRUE(names.has_value());
    (**names)[id] = op;
  }
  void set_pending(const std::string& id) {
    auto consent = manager->pending_consent.try_lock();
    ASSERT_TRUE(consent.has_value());
    **consent = PendingConsent{id, "Ali"};
  }
};

TEST(AgentStatus, SerialisesInDeclaredOrderWithNullRelayHost) {
  auto ctx = test_context();
  EXPECT_EQ(serialize_agent_status(
                build_agent_status(*ctx, connection_word::kStarting, status_detail::kSignalingStarting, {})),
            R"({"deviceId":"123456789","signalingUrl":"wss://127.0.0.1:8443/ws","connection":"starting",)"
            R"("detail":"Signaling başlatılıyor…","hostname":"host1","platform":"linux","version":"0.5.2",)"
            R"("relayHost":null,"sessions":[]})");
}

TEST(AgentStatus, TwoOperatorsFromTheManager) {
  ManagerFixture f(test_context({"wss://relay.example/ws", target_source::kPreferred, "r1", "relay.example", true}));
  f.add_viewer("B", "Destek");
  f.add_viewer("A", "Ali");
  publish_agent_status(*f.manager);
  auto events = f.shell->events_named(kAgentStatusEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload,
            R"({"deviceId":"123456789","signalingUrl":"wss://relay.example/ws","connection":"session",)"
            R"("detail":"2 aktif oturum — Ali, Destek","hostname":"host1","platform":"linux","version":"0.5.2",)"
            R"("relayHost":"relay.example","sessions":[{"viewerId":"A","operatorName":"Ali"},)"
            R"({"viewerId":"B","operatorName":"Destek"}]})");
}

TEST(AgentStatus, WordsFromTheManagerCellsWithoutWaiting) {
  struct Case {
    const char* name;
    bool viewer;
    bool pending;
    bool names_busy;
    bool consent_busy;
    const char* word;
    const char* detail;
  };
  for (const Case& c : {
           Case{"nothing", false, false, false, false, "online", "Çevrimiçi — bağlantı bekleniyor"},
           Case{"one viewer", true, false, false, false, "session", "1 aktif oturum — Ali"},
           Case{"pending only", false, true, false, false, "incoming", "Bağlantı isteği — onay bekleniyor"},
           Case{"viewer and pending", true, true, false, false, "session", "1 aktif oturum — Ali"},
           Case{"names busy", true, false, true, false, "online", "Çevrimiçi — bağlantı bekleniyor"},
           Case{"names busy, pending", true, true, true, false, "incoming", "Bağlantı isteği — onay bekleniyor"},
           Case{"consent busy", false, true, false, true, "online", "Çevrimiçi — bağlantı bekleniyor"},
       }) {
    ManagerFixture f;
    if (c.viewer) f.add_viewer("A", "Ali");
    if (c.pending) f.set_pending("P");
    auto names_guard = c.names_busy ? f.manager->operator_names.try_write() : std::nullopt;
    auto consent_guard = c.consent_busy ? f.manager->pending_consent.try_lock() : std::nullopt;
    auto got = collect_status_sessions(f.manager->operator_names, f.manager->pending_consent);
    EXPECT_EQ(got.connection, c.word) << c.name;
    EXPECT_EQ(got.detail, c.detail) << c.name;
    EXPECT_EQ(got.sessions.size(), c.viewer && !c.names_busy ? 1u : 0u) << c.name;
    // Nothing stays locked behind the caller's back.
    names_guard.reset();
    consent_guard.reset();
    EXPECT_TRUE(f.manager->operator_names.try_write().has_value()) << c.name;
    EXPECT_TRUE(f.manager->pending_consent.try_lock().has_value()) << c.name;
  }
}

TEST(AgentStatus, FirstStatusHasItsKeysInByteOrder) {
  EXPECT_EQ(json::compact(first_agent_status("123456789", "host1")),
            R"({"connection":"starting","detail":"Relay aranıyor…","deviceId":"123456789","hostname":"host1",)"
            R"("platform":"linux","relayHost":null,"sessions":[],"signalingUrl":"","version":"0.5.2"})");
}

TEST(AgentStatus, DetailTexts) {
  EXPECT_EQ(session_detail({"Ali", "Destek", "Can"}), "3 aktif oturum — Ali, Destek, Can");
  EXPECT_EQ(reconnecting_detail(4, "bağlantı kapandı"), "4 sn sonra yeniden… (bağlantı kapandı)");
}

TEST(AgentStatus, OnRequestFallsBackWhenNoManagerCanBeRead) {
  ManagerFixture f;
  auto& ctx = *f.manager->context;
  auto word = [&] { return agent_status_on_request(ctx).connection + " / " + agent_status_on_request(ctx).detail; };
  EXPECT_EQ(word(), "starting / Başlatılıyor…");
  {
    auto ice = ctx.ice_config->try_write();
    ASSERT_TRUE(ice.has_value());
    (*ice)->received = true;
  }
  EXPECT_EQ(word(), "online / Çevrimiçi — bağlantı bekleniyor");
  {
    auto busy = ctx.ice_config->try_write();
    EXPECT_EQ(word(), "starting / Başlatılıyor…") << "a busy ICE cell counts as not received";
  }
  f.add_viewer("A", "Ali");
  {
    auto slot = ctx.manager_slot->try_write();
    ASSERT_TRUE(slot.has_value());
    **slot = f.manager;
  }
  auto status = agent_status_on_request(ctx);
  EXPECT_EQ(status.connection, "session");
  EXPECT_EQ(status.sessions, (std::vector<SessionSummary>{{"A", "Ali"}}));
  {
    auto busy = ctx.manager_slot->try_write();
    EXPECT_EQ(word(), "online / Çevrimiçi — bağlantı bekleniyor") << "a busy slot counts as empty";
  }
  // The context and the manager point at each other; break the cycle for the leak checker.
  auto slot = ctx.manager_slot->try_write();
  (*slot)->reset();
}

// A window opened or reloaded asks for the status: it must read what the open windows were
// last sent, the words about the connection itself included.
TEST(AgentStatus, OnRequestSaysWhatTheWindowsWereLastSent) {
  ManagerFixture f;
  auto ctx = f.manager->context;
  ASSERT_TRUE(register_signaling_context(f.manager->app, ctx));
  {
    auto ice = ctx->ice_config->try_write();  // an earlier connection had registered
    ASSERT_TRUE(ice.has_value());
    (*ice)->received = true;
  }
  auto push = [&](const char* word, const std::string& detail) {
    (void)emit_agent_status_event(f.manager->app, build_agent_status(*ctx, word, detail, {}));
  };
  auto set_slot = [&](std::shared_ptr<SessionManager> m) {
    auto slot = ctx->manager_slot->try_write();
    ASSERT_TRUE(slot.has_value());
    **slot = std::move(m);
  };
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Step> steps = {
      {"connecting", [&] { push(connection_word::kConnecting, status_detail::kConnecting); }},
      {"registering",
       [&] {
         set_slot(f.manager);
         push(connection_word::kRegistering, status_detail::kRegistering);
       }},
      {"registered", [&] { publish_agent_status(*f.manager); }},
      {"a session",
       [&] {
         f.add_viewer("A", "Ali");
         publish_agent_status(*f.manager);
       }},
      {"the session ended",
       [&] {
         (*f.manager->operator_names.try_write())->clear();
         publish_agent_status(*f.manager);
       }},
      {"the connection ended", [&] { set_slot(nullptr); }},
      {"waiting to reconnect",
       [&] { push(connection_word::kReconnecting, reconnecting_detail(4, "bağlantı kapandı")); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::size_t before = f.shell->events_named(kAgentStatusEvent).size();
    step.act();
    auto events = f.shell->events_named(kAgentStatusEvent);
    // With nothing sent, the windows still show the last status.
    ASSERT_FALSE(events.empty());
    auto shown = json::parse_strict(events.back().payload);
    ASSERT_TRUE(shown.ok());
    auto pulled = agent_status_on_request(*ctx);
    EXPECT_EQ(pulled.connection, (*shown)["connection"]) << events.size() - before << " sent";
    EXPECT_EQ(pulled.detail, (*shown)["detail"]);
    EXPECT_EQ(Json::parse(serialize_status_sessions(pulled.sessions)), (*shown)["sessions"]);
  }
  set_slot(nullptr);
}

}  // namespace
}  // namespace quelbrin
