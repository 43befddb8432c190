#include <cstdlib>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "app/agent_loop.hpp"
#include "core/signaling_context.hpp"
#include "session/manager_status.hpp"
#include "session/session_manager.hpp"
#include "support/scratch.hpp"
#include "util/json.hpp"

namespace quelbrin {
namespace {

using namespace std::chrono_literals;
using testing::AgentFixture;
using testing::eventually;

bool same(const SignalingTarget& a, const SignalingTarget& b) {
  return a.url == b.url && a.source == b.source && a.relay_id == b.relay_id && a.relay_host == b.relay_host &&
         a.tls_insecure == b.tls_insecure;
}

std::string describe(const SignalingTarget& t) {
  return fmt::format("{{{}, {}, {}, {}, {}}}", t.url, t.source, t.relay_id.value_or("-"), t.relay_host.value_or("-"),
                     t.tls_insecure);
}

RelayStatus relay(std::string id, bool reachable) {
  return RelayStatus{id, id + ".example", "eu", "wss://" + id + ".example/ws", reachable ? std::optional<std::uint32_t>(20) : std::nullopt,
                     reachable};
}

struct TargetCase {
  const char* name;
  std::optional<PreferredRelay> preferred;
  Result<DiscoveredRelays> discovery;
  const char* skip_picker;  // nullptr: unset
  const char* server;       // nullptr: unset
  Result<SignalingTarget> selected;
  SignalingTarget expected;
  int discover_calls;
  std::vector<std::string> selected_ids;
  std::vector<PreferredRelay> saved;
  const char* log_line;  // expected in the log; nullptr: no discovery failure line
};

TEST(AgentLoopTarget, ChoiceFollowsPreferredDiscoveryAutomaticPickAndFallback) {
  const SignalingTarget picked{"wss://b.example/ws", "user-selected", "b", "b.example", true};
  const std::string fallback = default_signaling_url();
  std::vector<TargetCase> cases = {
      {"preferred relay skips discovery",
       PreferredRelay{"p", "wss://p.example/ws", std::nullopt, true}, make_error("unused"), "1", nullptr,
       make_error("unused"), {"wss://p.example/ws", "preferred", "p", std::nullopt, true}, 0, {}, {}, nullptr},
      {"empty stored signaling counts as no file",
       PreferredRelay{"p", "", "p.example", false}, make_error("HTTP 503"), nullptr, nullptr, make_error("unused"),
       {fallback, "fallback", std::nullopt, std::nullopt, false}, 1, {}, {}, "discovery başarısız: HTTP 503"},
      {"empty relay list falls back",
       std::nullopt, DiscoveredRelays{{}, false}, "1", "wss://env.example/ws", make_error("unused"),
       {"wss://env.example/ws", "fallback", std::nullopt, std::nullopt, false}, 1, {}, {},
       "discovery başarısız: Uygun relay bulunamadı"},
      {"empty QUELBRIN_SERVER is used as it is",
       std::nullopt, make_error("İstek: timeout"), nullptr, "", make_error("unused"),
       {"", "fallback", std::nullopt, std::nullopt, false}, 1, {}, {}, "discovery başarısız: İstek: timeout"},
      {"automatic pick takes the first reachable relay and saves it",
       std::nullopt, DiscoveredRelays{{relay("a", false), relay("b", true), relay("c", true)}, false}, "1", nullptr,
       picked, picked, 1, {"b"}, {PreferredRelay{"b", "wss://b.example/ws", "b.example", true}}, nullptr},
      {"automatic pick with nothing reachable tries the first relay",
       std::nullopt, DiscoveredRelays{{relay("a", false), relay("b", false)}, false}, "1", nullptr,
       SignalingTarget{"wss://a.example/ws", "user-selected", std::nullopt, std::nullopt, false},
       {"wss://a.example/ws", "user-selected", std::nullopt, std::nullopt, false}, 1, {"a"},
       {PreferredRelay{"a", "wss://a.example/ws", std::nullopt, false}}, nullptr},
      {"automatic pick that the second discovery no longer lists falls back",
       std::nullopt, DiscoveredRelays{{relay("a", true)}, false}, "1", nullptr, make_error("Uygun relay bulunamadı"),
       {fallback, "fallback", std::nullopt, std::nullopt, false}, 1, {"a"}, {},
       "discovery başarısız: Uygun relay bulunamadı"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.skip_picker) setenv("QUELBRIN_SKIP_RELAY_PICKER", c.skip_picker, 1); else unsetenv("QUELBRIN_SKIP_RELAY_PICKER");
    if (c.server) setenv("QUELBRIN_SERVER", c.server, 1); else unsetenv("QUELBRIN_SERVER");
    testing::LogCapture log;
    AgentFixture f;
    f.script.preferred = c.preferred;
    f.script.discovery = c.discovery;
    f.script.selected = c.selected;
    SignalingTarget got = f.run(choose_signaling_target(f.app, "/nonexistent", f.script.make(f.clock)));
    EXPECT_TRUE(same(got, c.expected)) << describe(got);
    EXPECT_EQ(f.script.discover_calls, c.discover_calls);
    EXPECT_EQ(f.script.selected_ids, c.selected_ids);
    EXPECT_EQ(f.script.saved, c.saved);
    EXPECT_TRUE(f.shell->events_named("relay-picker").empty());
    std::string lines = log.take();
    if (c.log_line) {
      EXPECT_NE(lines.find(std::string("ERROR quelbrin_agent_lib] ") + c.log_line), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines.find("discovery başarısız"), std::string::npos) << lines;
    }
  }
}

// Runs the user-pick path until the run loop waits on the gate.
struct PickerFixture : AgentFixture {
  std::future<SignalingTarget> target;
  std::shared_ptr<RelayPickerGate> gate;

  void start(std::vector<RelayStatus> relays, std::optional<bool> list_flag) {
    register_relay_picker_gate(app);
    gate = relay_gate_lookup(app);
    script.discovery = DiscoveredRelays{std::move(relays), list_flag};
    target = boost::asio::co_spawn(runtime.executor(), choose_signaling_target(app, "/nonexistent", script.make(clock)),
                                   boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return !shell->events_named("relay-picker").empty(); }));
  }
  std::optional<OneshotSender<PreferredRelay>> take_sender() {
    auto g = gate->sender.try_lock();
    EXPECT_TRUE(g.has_value());
    return std::exchange(**g, std::nullopt);
  }
};

TEST(AgentLoopTarget, UserPickShowsEveryRelayAndWaitsForThePick) {
  for (const char* skip : {static_cast<const char*>(nullptr), "true", "1 "}) {
    SCOPED_TRACE(skip ? skip : "unset");
    if (skip) setenv("QUELBRIN_SKIP_RELAY_PICKER", skip, 1); else unsetenv("QUELBRIN_SKIP_RELAY_PICKER");
    PickerFixture f;
    f.start({relay("a", true), relay("b", false)}, true);
    auto picker = f.shell->events_named("relay-picker");
    ASSERT_EQ(picker.size(), 1u);
    EXPECT_EQ(picker[0].payload,
              R"({"preferredId":null,"relays":[{"id":"a","host":"a.example","region":"eu","signaling":"wss://a.example/ws","latencyMs":20,"reachable":true},)"
              R"({"id":"b","host":"b.example","region":"eu","signaling":"wss://b.example/ws","latencyMs":null,"reachable":false}]})");
    EXPECT_EQ(f.target.wait_for(20ms), std::future_status::timeout) << "must wait for the pick";

    auto sender = f.take_sender();
    ASSERT_TRUE(sender.has_value());
    // The pick's own flag is off: the list's flag decides.
    EXPECT_TRUE(sender->send(PreferredRelay{"b", "wss://b.example/ws", std::nullopt, false}));
    ASSERT_EQ(f.target.wait_for(5s), std::future_status::ready);
    SignalingTarget got = f.target.get();
    EXPECT_TRUE(same(got, {"wss://b.example/ws", "user-selected", "b", std::nullopt, true})) << describe(got);
    EXPECT_TRUE(f.script.saved.empty()) << "the select_relay command saved it already";
  }
}

TEST(AgentLoopTarget, PickChannelEndingWithoutValueFallsBack) {
  unsetenv("QUELBRIN_SKIP_RELAY_PICKER");
  unsetenv("QUELBRIN_SERVER");
  testing::LogCapture log;
  PickerFixture f;
  f.start({relay("a", true)}, std::nullopt);
  f.take_sender().reset();
  ASSERT_EQ(f.target.wait_for(5s), std::future_status::ready);
  SignalingTarget got = f.target.get();
  EXPECT_TRUE(same(got, {default_signaling_url(), "fallback", std::nullopt, std::nullopt, false})) << describe(got);
  EXPECT_NE(log.take().find("discovery başarısız: Uygun relay bulunamadı"), std::string::npos);
}

TEST(AgentLoop, StatusesAndReconnectDelaysGrowToThirtyAndStay) {
  unsetenv("QUELBRIN_SKIP_RELAY_PICKER");
  testing::LogCapture log;
  AgentFixture f;
  f.script.preferred = PreferredRelay{"p", "wss://p.example/ws", "p.example", false};
  f.runtime.spawn("agent_loop", agent_loop(f.app, "123456789", "host-1", "/nonexistent", f.script.make(f.clock)));

  const std::vector<int> waits = {1, 2, 4, 8, 16, 30, 30, 30};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(eventually([&] { return f.clock.sleepers() == 1; }));
    EXPECT_EQ(f.script.session_count(), static_cast<int>(i + 1));
    auto statuses = f.shell->events_named("agent-status");
    auto last = json::parse_strict(statuses.back().payload);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ((*last)["connection"], "reconnecting");
    EXPECT_EQ((*last)["detail"], fmt::format("{} sn sonra yeniden… (bağlantı kapandı)", waits[i]));
    // A window opened or reloaded now asks, and must read the same.
    const AgentStatus pulled = agent_status_on_request(*f.app.state->get<SignalingContext>());
    EXPECT_EQ(pulled.connection, "reconnecting");
    EXPECT_EQ(pulled.detail, (*last)["detail"]);
    f.clock.advance(std::chrono::seconds(waits[i]) - 1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(f.script.session_count(), static_cast<int>(i + 1)) << "woke before the delay";
    f.clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return f.script.session_count() == static_cast<int>(i + 2); }));
  }

  // The first run of statuses, in order, and the context every later part reads.
  auto statuses = f.shell->events_named("agent-status");
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(statuses[0].payload,
            R"({"connection":"starting","detail":"Relay aranıyor…","deviceId":"123456789","hostname":"host-1",)"
            R"("platform":"linux","relayHost":null,"sessions":[],"signalingUrl":"","version":"0.5.2"})");
  EXPECT_EQ(statuses[1].payload,
            R"({"deviceId":"123456789","signalingUrl":"wss://p.example/ws","connection":"starting",)"
            R"("detail":"Signaling başlatılıyor…","hostname":"host-1","platform":"linux","version":"0.5.2",)"
            R"("relayHost":"p.example","sessions":[]})");
  EXPECT_NE(statuses[2].payload.find(R"("connection":"connecting","detail":"Sunucuya bağlanılıyor…")"), std::string::npos);
  EXPECT_NE(statuses[3].payload.find(R"("connection":"reconnecting")"), std::string::npos);

  auto ctx = f.app.state->get<SignalingContext>();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->target.source, "preferred");
  std::lock_guard lk(f.script.mu);
  EXPECT_EQ(f.script.schedules, (std::vector<std::pair<std::string, std::string>>{{"123456789", "0.5.2"}}));
  EXPECT_NE(log.take().find("WARN  quelbrin_agent_lib::signaling] signaling oturumu bitti: bağlantı kapandı"),
            std::string::npos);
}

TEST(AgentLoop, UpdateTargetOnlyWhileAConnectionIsUp) {
  AgentFixture f;
  auto provider = make_update_target_provider(f.app);
  EXPECT_FALSE((*provider)()) << "no context yet";

  auto ctx = make_signaling_context("123456789", "h", {"wss://t.example/ws", "preferred", "t", std::nullopt, true}, "/x");
  register_signaling_context(f.app, ctx);
  EXPECT_FALSE((*provider)()) << "empty slot";

  auto manager = std::make_shared<SessionManager>();
  auto [tx, rx] = make_unbounded<Json>();
  manager->signal_tx = tx;
  {
    auto w = ctx->manager_slot->try_write();
    ASSERT_TRUE(w);
    **w = manager;
    EXPECT_FALSE((*provider)()) << "a busy slot counts as empty";
  }
  auto got = (*provider)();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->url, "wss://t.example/ws");
  EXPECT_TRUE(got->tls_insecure);
  EXPECT_TRUE(got->sender.send(Json{{"type", "x"}}));
}

}  // namespace
}  // namespace quelbrin
