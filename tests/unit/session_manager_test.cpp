#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "capture/scale.hpp"

#include "core/signaling_context.hpp"
#include "session/session_manager.hpp"
#include "session/session_services.hpp"
#include "settings/password.hpp"
#include "settings/stream_prefs.hpp"
#include "signaling/dispatcher.hpp"
#include "support/scratch.hpp"

namespace quelbrin {
namespace {

// One ordered record of what left the manager: messages to the server, UI events, closes.
struct Trace {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Json> messages;
  std::optional<UnboundedReceiver<Json>> rx;
  void drain_locked() {
    while (auto m = rx->try_recv()) {
      std::string who = m->contains("to") ? (*m)["to"].get<std::string>() : (*m)["viewerId"].get<std::string>();
      std::string line = (*m)["type"].get<std::string>() + ":" + who;
      if (m->contains("reason")) line += ":" + (*m)["reason"].get<std::string>();
      if (m->contains("data")) line += (*m)["data"].contains("sdp") ? ":offer" : (*m)["data"].contains("ice") ? ":ice" : ":screens";
      lines.push_back(line);
      messages.push_back(*m);
    }
  }
  void add(std::string line) {
    std::lock_guard lk(mu);
    drain_locked();
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    drain_locked();
    return std::exchange(lines, {});
  }
};

class TraceShell final : public AppShell {
 public:
  explicit TraceShell(Trace& t) : t_(t) {}
  Status emit_event(std::string_view name, std::string payload) override {
    t_.add("event:" + std::string(name));
    std::lock_guard lk(mu);
    payloads.emplace_back(std::string(name), std::move(payload));
    return {};
  }
  void show_main_window() override { t_.add("show"); }
  void raise_main_window_for_prompt() override { t_.add("raise"); }
  void exit_app(int) override {}
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> payloads;
  std::string last(std::string_view name) {
    std::lock_guard lk(mu);
    for (auto it = payloads.rbegin(); it != payloads.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }

 private:
  Trace& t_;
};

// Records every call; refuses the description type "pranswer" and a candidate that is not
// an object with a text "candidate", the way the remote session does.
class FakePeer final : public ViewerPeer {
 public:
  FakePeer(Trace& t, std::string id, AsyncMutex<int>& close_gate) : t_(t), id_(std::move(id)), close_gate_(close_gate) {}
  boost::asio::awaitable<Status> apply_remote_description(const std::string& type, const std::string& sdp) override {
    t_.add("remote:" + type + ":" + sdp);
    if (type == "pranswer") co_return make_error("bilinmeyen sdp tipi: " + type);
    co_return Status{};
  }
  boost::asio::awaitable<Status> add_remote_candidate(const Json& candidate) override {
    t_.add("candidate:" + candidate.dump());
    if (!candidate.is_object() || !candidate.contains("candidate") || !candidate["candidate"].is_string()) {
      co_return make_error("ICE parse: no candidate text");
    }
    co_return Status{};
  }
  boost::asio::awaitable<Result<capture::StreamSize>> switch_screen(const ScreenInfo& screen) override {
    t_.add("switch:" + screen.id);
    co_return capture::stream_size_for(screen.width, screen.height);
  }
  boost::asio::awaitable<void> close() override {
    t_.add("close:" + id_);
    // A test that holds the gate keeps this close running.
    auto held = co_await close_gate_.lock();
  }

 private:
  Trace& t_;
  std::string id_;
  AsyncMutex<int>& close_gate_;
};

ScreenInfo screen(std::uint32_t index, std::uint32_t w, std::uint32_t h) {
  return {"screen:" + std::to_string(index), "Ekran", std::nullopt, 0, 0, w, h, index, index == 0};
}

struct Harness {
  boost::asio::io_context io;
  ManualClock clock;
  Trace trace;
  std::shared_ptr<TraceShell> shell = std::make_shared<TraceShell>(trace);
  std::vector<ScreenInfo> screens{screen(0, 2560, 1440)};
  std::vector<ViewerSessionRequest> requests;
  bool fail_start = false;
  // Held by a test: session starts, or closes, wait for it.
  AsyncMutex<int> start_gate;
  AsyncMutex<int> close_gate;
  // With `hold_lists`, screen listings wait for `list_gate` (as on the blocking pool).
  bool hold_lists = false;
  AsyncMutex<int> list_gate;
  testing::ScratchDir config;
  std::shared_ptr<SignalingContext> context = make_signaling_context(
      "123456789", "host1", {"wss://r/ws", target_source::kFallback, {}, {}, false}, config.path());
  std::shared_ptr<SessionManager> manager;

  Harness() {
    auto [tx, rx] = make_unbounded<Json>();
    trace.rx.emplace(std::move(rx));
    auto backend = std::make_shared<ViewerBackend>();
    backend->clock = &clock;
    backend->list_screens = [this]() -> Result<std::vector<ScreenInfo>> { return screens; };
    backend->list_screens_async = [this]() -> boost::asio::awaitable<Result<std::vector<ScreenInfo>>> {
      if (hold_lists) {
        auto go = co_await list_gate.lock();
      }
      co_return screens;
    };
    backend->executor = io.get_executor();
    backend->start_session = [this](ViewerSessionRequest r) -> boost::asio::awaitable<Result<StartedViewerSession>> {
      if (fail_start) co_return make_error("peer refused");
      // A candidate gathered before the offer is out.
      r.forward_candidate(Json{{"candidate", "c0"}});
      std::string id = r.viewer_id;
      requests.push_back(std::move(r));
      {
        auto go = co_await start_gate.lock();
      }
      co_return StartedViewerSession{WebRtcSession(id, std::make_unique<FakePeer>(trace, id, close_gate),
                                                   std::make_shared<std::atomic<std::uint32_t>>(6'000'000),
                                                   std::make_shared<std::atomic<std::uint32_t>>(40)),
                                     Json{{"type", "offer"}, {"sdp", "v=0"}}};
    };
    AppHandle app{shell, std::make_shared<StateRegistry>(), nullptr};
    register_manager_session_services(app);
    manager = make_session_manager(app, context, std::move(tx), backend);
  }
  void settle() {
    while (io.poll() > 0) {
    }
    io.restart();
  }
  template <class F>
  void run(F f) {
    boost::asio::co_spawn(io, f(), boost::asio::detached);
    settle();
  }
  // The server's request as the signaling connection hands it over.
  void deliver(const Json& msg) {
    run([&]() -> boost::asio::awaitable<void> {
      (void)co_await handle_signaling_message(msg.dump(), manager->app, context, manager, clock);
    });
  }
  void incoming(const std::string& viewer, const std::string& mode = "ask", const std::string& attempt = "") {
    Json msg = {{"type", "incoming"}, {"viewerId", viewer}, {"operatorName", "Op " + viewer}, {"mode", mode},
                {"passwordAttempt", attempt}};
    deliver(msg);
  }
  Status answer(const std::string& viewer, bool accepted) {
    Status out;
    const std::string reason = accepted ? "" : "user_denied";
    run([&]() -> boost::asio::awaitable<void> { out = co_await answer_consent(manager, viewer, accepted, reason); });
    return out;
  }
  std::uint64_t count() { return **manager->session_count.try_read(); }
  // An admitted viewer's session on the first screen, as an accept or a screen pick starts it.
  void start(const std::string& viewer) {
    const ScreenInfo s = screens[0];
    run([&]() -> boost::asio::awaitable<void> {
      co_await admit_viewer(*manager, viewer);
      (void)co_await start_viewer_session(manager, viewer, s);
    });
  }
};

TEST(Consent, BusyDenyTimeoutAndTheTimerRace) {
  Harness h;
  h.incoming("A");
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"event:agent-status", "event:agent-status",
                                                      "event:consent-request", "raise"}));
  EXPECT_EQ(h.shell->last("consent-request"), R"({"operatorName":"Op A","timeoutSec":30,"viewerId":"A"})");
  EXPECT_NE(h.shell->last("agent-status").find(R"("connection":"incoming")"), std::string::npos);
  h.incoming("B");
  h.incoming("A");
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"event:agent-status", "reject:B:busy", "event:agent-status",
                                                      "reject:A:busy"}));

  EXPECT_EQ(h.answer("B", true).error(), "farklı bir istek bekleniyor");
  h.clock.advance(std::chrono::seconds(29));
  h.settle();
  EXPECT_EQ(h.trace.take(), std::vector<std::string>{});
  h.clock.advance(std::chrono::seconds(1));
  h.settle();
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"event:consent-closed", "reject:A:timeout", "event:agent-status"}));
  EXPECT_EQ(h.answer("A", false).error(), "bekleyen istek yok");

  // The user denies at 10 s; a new request of the same viewer at 20 s is answered by the
  // first timer at 30 s, which compares viewer ids only.
  h.incoming("C");
  h.clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(h.answer("C", false));
  h.clock.advance(std::chrono::seconds(10));
  h.incoming("C");
  h.trace.take();
  h.clock.advance(std::chrono::seconds(10));
  h.settle();
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"event:consent-closed", "reject:C:timeout", "event:agent-status"}));
  h.clock.advance(std::chrono::seconds(30));
  h.settle();
  EXPECT_EQ(h.trace.take(), std::vector<std::string>{});
}

TEST(Consent, OperatorNameDefaultsOnlyWhenAbsentOrNotText) {
  struct Case {
    Json name;
    std::string expect;
  } cases[] = {{nullptr, "Destek"}, {5, "Destek"}, {"", ""}, {"Ali", "Ali"}};
  for (const auto& c : cases) {
    Harness h;
    Json msg = {{"type", "incoming"}, {"viewerId", "A"}};
    if (!c.name.is_null()) msg["operatorName"] = c.name;
    h.deliver(msg);
    EXPECT_EQ(h.shell->last("consent-request"), Json({{"operatorName", c.expect}, {"timeoutSec", 30}, {"viewerId", "A"}}).dump());
  }
}

TEST(Admission, AcceptThenOfferOrScreenListAndCandidatesOnlyAfterTheOffer) {
  Harness h;
  h.incoming("A");
  h.trace.take();
  ASSERT_TRUE(h.answer("A", true));
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"event:consent-closed", "accept:A", "signal:A:offer", "signal:A:ice",
                                                      "event:agent-status", "event:session-started"}));
  EXPECT_EQ(h.trace.messages[1]["data"]["stream"], Json({{"height", 1080}, {"width", 1920}}));
  EXPECT_EQ(h.shell->last("session-started"),
            R"({"detail":"1 aktif oturum — Op A","operatorName":"Op A","screenId":"screen:0","viewerId":"A"})");

  Harness two;
  two.screens.push_back(screen(1, 1920, 1080));
  ASSERT_TRUE(set_unattended_password(two.config.path(), Json{{"password", "doğru-parola"}}));
  two.incoming("P", "password", "yanlış");
  two.incoming("Q", "password", "doğru-parola");
  EXPECT_EQ(two.trace.take(), (std::vector<std::string>{"event:agent-status", "reject:P:bad_password",
                                                        "event:agent-status", "accept:Q", "signal:Q:screens"}));
  EXPECT_EQ(two.count(), 0u);
}

// An escalation needs a TURN server to escalate to: relay-only ICE without one never connects.
TEST(SessionStart, RelayOnlyFromPolicyOrEscalationToTurnAndASecondStartClosesTheOld) {
  struct Case {
    std::optional<std::string> policy;
    bool escalated;
    const char* servers;
    bool relay_only;
  } cases[] = {{"relay", false, "[]", true},
               {std::nullopt, true, R"([{"urls":"turn:t:3478","username":"u","credential":"c"}])", true},
               {std::nullopt, true, R"([{"urls":["stun:s:3478","turns:t"]}])", true},
               {std::nullopt, true, "[]", false},
               {std::nullopt, true, R"([{"urls":["stun:s:3478","turn:"]}])", false},
               {"RELAY", false, "[]", false},
               {"all", false, "[]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.servers);
    Harness h;
    (*h.context->ice_config->try_write())->transport_policy = c.policy;
    for (const auto& server : Json::parse(c.servers)) (*h.context->ice_config->try_write())->servers.push_back(server);
    if (c.escalated) **h.manager->relay_escalation_until.try_write() = h.clock.steady_now() + std::chrono::seconds(1);
    h.start("A");
    ASSERT_EQ(h.requests.size(), 1u);
    EXPECT_EQ(h.requests[0].relay_only, c.relay_only);
    h.trace.take();
    const ScreenInfo s = h.screens[0];
    h.run([&]() -> boost::asio::awaitable<void> { (void)co_await start_viewer_session(h.manager, "A", s); });
    EXPECT_EQ(h.trace.take().front(), "close:A");
    EXPECT_EQ(h.count(), 1u);
  }
}

TEST(StreamSize, Table) {
  struct Case {
    std::uint32_t w, h, ew, eh;
  } cases[] = {{1920, 1080, 1920, 1080}, {2560, 1440, 1920, 1080}, {3840, 2160, 1920, 1080}, {1920, 1200, 1728, 1080},
               {2560, 1600, 1728, 1080}, {3440, 1440, 1920, 802},  {5120, 1440, 1920, 540},  {1080, 1920, 606, 1080},
               {1366, 768, 1366, 768},   {1365, 767, 1364, 766}};
  for (const auto& c : cases) {
    EXPECT_EQ(capture::stream_size_for(c.w, c.h), (capture::StreamSize{c.ew, c.eh})) << c.w << "x" << c.h;
  }
}

// "password" stands in for an absent "credential" only: a "credential" of any type wins.
TEST(IceServers, EntriesWithoutUsableUrlsAreSkippedAndPasswordOnlyStandsInForAnAbsentCredential) {
  std::vector<Json> entries = {Json::parse(R"({"urls":["turn:t:3478",5,"stun:s:3478"],"username":"u","password":"p"})"),
                               Json::parse(R"({"urls":[]})"), Json::parse(R"({"urls":7})"), Json("x"),
                               Json::parse(R"({"urls":"stun:a","credential":9,"password":"p"})"),
                               Json::parse(R"({"urls":"turn:b","username":"v","credential":"c","password":"p"})"),
                               Json::parse(R"({"urls":"turn:c","credential":null,"password":"p"})"),
                               Json::parse(R"({"urls":"turn:d","password":4})")};
  EXPECT_EQ(usable_ice_servers(entries), (std::vector<IceServer>{{{"turn:t:3478", "stun:s:3478"}, "u", "p"},
                                                              {{"stun:a"}, "", ""},
                                                              {{"turn:b"}, "v", "c"},
                                                              {{"turn:c"}, "", ""},
                                                              {{"turn:d"}, "", ""}}));
}

TEST(Ending, ThreeSessionsEachHangupBeforeItsCloseThenEventAndStatus) {
  Harness h;
  stream_settings.measured_fps.set(33);
  for (const char* v : {"A", "B", "C"}) h.start(v);
  EXPECT_EQ(h.count(), 3u);
  h.trace.take();
  h.run([&]() { return end_all_sessions(*h.manager, true); });
  std::vector<std::string> expect;
  for (const char* v : {"A", "B", "C"}) {
    std::string id = v;
    expect.insert(expect.end(), {"hangup:" + id, "close:" + id, "event:session-ended", "event:agent-status"});
  }
  EXPECT_EQ(h.trace.take(), expect);
  EXPECT_EQ(h.count(), 0u);
  EXPECT_EQ(stream_settings.measured_fps.get(), 0u);
  EXPECT_NE(h.shell->last("agent-status").find(R"("connection":"online")"), std::string::npos);

  // No session: the hangup, the event and the status all the same; the count stays at 0.
  const std::string missing = "Z";
  h.run([&]() { return end_viewer_session(*h.manager, missing, true); });
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"hangup:Z", "event:session-ended", "event:agent-status"}));
  EXPECT_EQ(h.count(), 0u);
}

TEST(Escalation, MinutesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t minutes;
  } cases[] = {{std::nullopt, 5}, {"7", 7}, {"+7", 7}, {" 7", 5}, {"7 ", 5}, {"-7", 5}, {"7a", 5}, {"", 5},
               {"+", 5}, {"-", 5}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", 5}, {"++7", 5}};
  for (const auto& c : cases) EXPECT_EQ(parse_escalate_minutes(c.value), c.minutes) << c.value.value_or("<unset>");
}

TEST(PeerFailure, EndsTheSessionStatusFirstHangupLastAndOpensTheWindow) {
  Harness h;
  ::unsetenv(kEscalateMinutesVar);
  (*h.context->ice_config->try_write())->servers.push_back(Json::parse(R"({"urls":"turn:t:3478","username":"u","credential":"c"})"));
  for (const char* v : {"A", "B", "C"}) h.start(v);
  h.trace.take();
  h.requests[0].on_peer_failure();
  h.settle();
  EXPECT_EQ(h.trace.take(),
            (std::vector<std::string>{"close:A", "event:agent-status", "event:session-ended", "hangup:A"}));
  EXPECT_NE(h.shell->last("agent-status").find(R"("detail":"2 aktif oturum — Destek, Destek")"), std::string::npos);
  auto until = **h.manager->relay_escalation_until.try_read();
  ASSERT_TRUE(until.has_value());
  EXPECT_EQ(*until, h.clock.steady_now() + std::chrono::minutes(5));

  // A session started inside the window runs relay-only; its own failure leaves the window.
  h.clock.advance(std::chrono::minutes(1));
  h.start("D");
  ASSERT_TRUE(h.requests.back().relay_only);
  h.requests.back().on_peer_failure();
  h.settle();
  EXPECT_EQ(**h.manager->relay_escalation_until.try_read(), until);

  // A failure for a session already gone: only the hangup (and the window when direct).
  h.trace.take();
  h.requests[0].on_peer_failure();
  h.settle();
  EXPECT_EQ(h.trace.take(), std::vector<std::string>{"hangup:A"});
  EXPECT_GT(**h.manager->relay_escalation_until.try_read(), until);
}

}  // namespace
// A running session for "A" on the one screen, with the start's own trace taken away.
void start_a(Harness& h) {
  h.start("A");
  h.trace.take();
}

void signal(Harness& h, const std::string& viewer, const Json& data) {
  h.run([&]() { return handle_viewer_signal(h.manager, viewer, data); });
}

TEST(ViewerSignals, SdpIceAndOtherDataOnARunningSession) {
  const Json answer = {{"sdp", "v=1"}};
  const std::vector<std::string> ended = {"hangup:A", "close:A", "event:session-ended", "event:agent-status"};
  struct Case {
    const char* what;
    Json data;
    std::vector<std::string> expect;
  } cases[] = {
      {"type left out counts as answer", {{"sdp", answer}}, {"remote:answer:v=1"}},
      {"offer", {{"sdp", {{"type", "offer"}, {"sdp", "v=1"}}}}, {"remote:offer:v=1"}},
      {"type not a text counts as answer", {{"sdp", {{"type", 7}, {"sdp", "v=1"}}}}, {"remote:answer:v=1"}},
      {"refused type ends the session", {{"sdp", {{"type", "pranswer"}, {"sdp", "v=1"}}}},
       {"remote:pranswer:v=1", "hangup:A", "close:A", "event:session-ended", "event:agent-status"}},
      {"sdp as a text ends the session", {{"sdp", "v=1"}}, ended},
      {"sdp object without its text ends the session", {{"sdp", {{"type", "answer"}}}}, ended},
      {"both keys: only the sdp", {{"sdp", answer}, {"ice", {{"candidate", "c1"}}}}, {"remote:answer:v=1"}},
      {"ice", {{"ice", {{"candidate", "c1"}}}}, {R"(candidate:{"candidate":"c1"})"}},
      {"a refused candidate keeps the session", {{"ice", {{"candidate", nullptr}}}}, {R"(candidate:{"candidate":null})"}},
      {"a screen that is not a text counts as absent", {{"screen", 1}, {"ice", {{"candidate", "c2"}}}},
       {R"(candidate:{"candidate":"c2"})"}},
      {"neither key", {{"candidate", "c3"}}, {}},
      {"not an object", Json::array({1, 2}), {}},
  };
  for (const auto& c : cases) {
    Harness h;
    start_a(h);
    signal(h, "A", c.data);
    EXPECT_EQ(h.trace.take(), c.expect) << c.what;
    EXPECT_EQ(h.count(), c.expect.size() > 1 ? 0u : 1u) << c.what;
  }
}

TEST(ViewerSignals, NoSessionNoReply) {
  Harness h;
  start_a(h);
  for (const Json& data : {Json{{"sdp", {{"sdp", "v=1"}}}}, Json{{"ice", {{"candidate", "c"}}}}, Json{{"screen", "screen:0"}}}) {
    signal(h, "B", data);
    EXPECT_EQ(h.trace.take(), std::vector<std::string>{}) << data.dump();
  }
  EXPECT_EQ(h.requests.size(), 1u) << "a pick of a viewer never admitted starts nothing";
}

TEST(ScreenPick, StartsOnTheOfferedScreenAndOnlyOnAnExactId) {
  Harness h;
  h.screens.push_back(screen(1, 5120, 1440));
  const std::string viewer = "A";
  h.run([&]() -> boost::asio::awaitable<void> {
    co_await admit_viewer(*h.manager, viewer);
    (void)co_await offer_screens(h.manager, viewer);
  });
  EXPECT_EQ(h.trace.take(), std::vector<std::string>{"signal:A:screens"});

  for (const char* wrong : {"SCREEN:1", "screen:2", ""}) {
    signal(h, "A", Json{{"screen", wrong}});
    EXPECT_EQ(h.trace.take(), std::vector<std::string>{}) << wrong;
  }
  // The pick wins over a description in the same data.
  signal(h, "A", Json{{"screen", "screen:1"}, {"sdp", {{"sdp", "v=1"}}}});
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0].screen.id, "screen:1");
  auto lines = h.trace.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "signal:A:offer");
  EXPECT_EQ(h.trace.messages.at(1)["data"]["stream"], Json({{"height", 540}, {"width", 1920}}));
  EXPECT_EQ(h.count(), 1u);
  EXPECT_EQ((*h.manager->screen_offers.try_read())->at("A").size(), 2u) << "the pick leaves the offer alone";
}

TEST(ScreenPick, SwitchesARunningSessionWithReplyAndEvent) {
  Harness h;
  start_a(h);
  // Not in the stored offer (one screen): found by listing afresh.
  h.screens.push_back(screen(1, 5120, 1440));
  const std::size_t before = h.trace.messages.size();
  for (int round = 0; round < 2; ++round) {
    signal(h, "A", Json{{"screen", "screen:1"}});
    EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"switch:screen:1", "signal:A:screens", "event:session-started"}));
    EXPECT_EQ(h.trace.messages.at(before + round)["data"], Json::parse(R"({"screen":"screen:1","stream":{"height":540,"width":1920}})"));
  }
  EXPECT_EQ(h.shell->last("session-started"),
            R"({"connection":"session","detail":"1 aktif oturum — Destek","screenId":"screen:1","viewerId":"A"})");
  EXPECT_EQ(h.requests.size(), 1u) << "a switch is not a new session";
}

TEST(ScreenPick, AFailedStartEndsTheViewerWithAHangup) {
  Harness h;
  h.screens.push_back(screen(1, 1920, 1080));
  const std::string viewer = "A";
  h.run([&]() -> boost::asio::awaitable<void> {
    co_await admit_viewer(*h.manager, viewer);
    (void)co_await offer_screens(h.manager, viewer);
  });
  h.trace.take();
  h.fail_start = true;
  signal(h, "A", Json{{"screen", "screen:0"}});
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"hangup:A", "event:session-ended", "event:agent-status"}));
  EXPECT_TRUE((*h.manager->screen_offers.try_read())->empty());
}

// Tasks that may stay suspended past the test line that starts them own their arguments.
boost::asio::awaitable<void> answer_into(std::shared_ptr<SessionManager> m, std::string viewer, Status* out) {
  Status answered = co_await answer_consent(m, viewer, true, "");
  if (out) *out = answered;
}
boost::asio::awaitable<void> start_again(std::shared_ptr<SessionManager> m, std::string viewer, ScreenInfo screen) {
  (void)co_await start_viewer_session(m, viewer, screen);
}
boost::asio::awaitable<void> end_into(std::shared_ptr<SessionManager> m, std::string viewer, bool hangup) {
  co_await end_viewer_session(*m, viewer, hangup);
}
boost::asio::awaitable<void> admit_and_start(std::shared_ptr<SessionManager> m, std::string viewer, ScreenInfo screen) {
  co_await admit_viewer(*m, viewer);
  (void)co_await start_viewer_session(m, viewer, screen);
}
boost::asio::awaitable<void> dispatch_into(std::shared_ptr<SessionManager> m, std::string text, Clock* clock,
                                           bool* done) {
  auto job = handle_signaling_message(text, m->app, m->context, m, *clock);
  (void)co_await std::move(job);
  *done = true;
}
void spawn(Harness& h, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(h.io, std::move(task), boost::asio::detached);
  h.settle();
}

// A viewer whose admission ends while its session is being built: the start closes what it
// built when it completes, registers nothing and sends nothing, not even a hangup.
TEST(AdmissionEnds, AStartThatCompletesAfterItsViewerLeftIsClosedAtOnce) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> end;
    std::vector<std::string> during;  // what the end itself sends and emits
    bool name_kept;  // the connection's end leaves the names to the manager's release
  } cases[] = {
      {"the server's hangup",
       [](Harness& h) { h.deliver(Json{{"type", "hangup"}, {"from", "A"}}); },
       {"event:session-ended", "event:agent-status"}, false},
      {"the window's end",
       [](Harness& h) { spawn(h, end_into(h.manager, "A", true)); },
       {"hangup:A", "event:session-ended", "event:agent-status"}, false},
      {"the connection's end",
       [](Harness& h) { spawn(h, session_services(h.manager->app)->end_connection(h.manager)); },
       {}, true},
  };
  for (const auto& c : cases) {
    Harness h;
    h.incoming("A");
    h.trace.take();
    auto held = h.start_gate.try_lock();
    Status answered = make_error("still running");
    spawn(h, answer_into(h.manager, "A", &answered));
    ASSERT_EQ(h.requests.size(), 1u) << c.what;
    EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"event:consent-closed", "accept:A"})) << c.what;
    c.end(h);
    EXPECT_EQ(h.trace.take(), c.during) << c.what;
    held.reset();
    h.settle();
    EXPECT_TRUE(answered.ok()) << c.what;
    EXPECT_EQ(h.trace.take(), std::vector<std::string>{"close:A"}) << c.what << ": no offer, no hangup, no event";
    EXPECT_TRUE((*h.manager->sessions.try_read())->empty()) << c.what;
    EXPECT_EQ((*h.manager->operator_names.try_read())->count("A"), c.name_kept ? 1u : 0u) << c.what;
    EXPECT_EQ(h.count(), 0u) << c.what;
  }

  // A new admission of the same viewer starts as usual, while an older start of it still
  // under way when the viewer comes back is closed all the same.
  Harness h;
  h.incoming("A");
  auto held = h.start_gate.try_lock();
  spawn(h, answer_into(h.manager, "A", nullptr));
  h.deliver(Json{{"type", "hangup"}, {"from", "A"}});
  h.incoming("A");
  spawn(h, answer_into(h.manager, "A", nullptr));
  h.trace.take();
  held.reset();
  h.settle();
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"close:A", "signal:A:offer", "signal:A:ice",
                                                      "event:agent-status", "event:session-started"}));
  EXPECT_EQ(h.count(), 1u);
  EXPECT_EQ((*h.manager->operator_names.try_read())->at("A"), "Op A");
}

TEST(AnswerDeadline, ASessionWithoutAnAnswerEndsAfter60sLikeAFailureWithoutEscalation) {
  const std::vector<std::string> ended = {"close:A", "event:agent-status", "event:session-ended", "hangup:A"};
  struct Case {
    const char* what;
    Json answer;  // the viewer's signal data before the deadline, if any
    std::vector<std::string> at_deadline;
  } cases[] = {
      {"no answer", nullptr, ended},
      {"an answer that was applied", Json{{"sdp", {{"type", "answer"}, {"sdp", "v=1"}}}}, {}},
      {"an answer that was refused", Json{{"sdp", {{"type", "pranswer"}, {"sdp", "v=1"}}}}, {}},
      {"candidates only", Json{{"ice", {{"candidate", "c1"}}}}, ended},
  };
  for (const auto& c : cases) {
    Harness h;
    h.start("A");
    if (!c.answer.is_null()) signal(h, "A", c.answer);
    h.trace.take();
    h.clock.advance(kAnswerTimeout - std::chrono::seconds(1));
    h.settle();
    EXPECT_EQ(h.trace.take(), std::vector<std::string>{}) << c.what;
    h.clock.advance(std::chrono::seconds(1));
    h.settle();
    EXPECT_EQ(h.trace.take(), c.at_deadline) << c.what;
    EXPECT_FALSE((**h.manager->relay_escalation_until.try_read()).has_value()) << c.what;
  }

  // The deadline of a session that was replaced leaves its successor alone.
  Harness h;
  h.start("A");
  h.clock.advance(std::chrono::seconds(30));
  spawn(h, start_again(h.manager, "A", h.screens[0]));
  h.trace.take();
  h.clock.advance(std::chrono::seconds(30));
  h.settle();
  EXPECT_EQ(h.trace.take(), std::vector<std::string>{});
  EXPECT_EQ(h.count(), 1u);
  h.clock.advance(std::chrono::seconds(30));
  h.settle();
  EXPECT_EQ(h.trace.take(), ended);
}

TEST(PeerClosed, TheViewersOwnCloseEndsTheSessionWithoutEscalation) {
  Harness h;
  h.start("A");
  h.trace.take();
  h.requests[0].on_peer_closed();
  h.settle();
  EXPECT_EQ(h.trace.take(),
            (std::vector<std::string>{"close:A", "event:agent-status", "event:session-ended", "hangup:A"}));
  EXPECT_FALSE((**h.manager->relay_escalation_until.try_read()).has_value());
  h.start("B");
  EXPECT_FALSE(h.requests.back().relay_only);
}

TEST(MediaEnded, APipelineThatEndedByItselfEndsTheSessionWithTheViewersHangup) {
  Harness h;
  h.start("A");
  h.trace.take();
  ASSERT_TRUE(h.requests[0].on_media_ended);
  h.requests[0].on_media_ended();
  h.settle();
  EXPECT_EQ(h.trace.take(),
            (std::vector<std::string>{"close:A", "event:agent-status", "event:session-ended", "hangup:A"}));
  EXPECT_FALSE((**h.manager->relay_escalation_until.try_read()).has_value()) << "not a network failure";
}

// While one session closes, the map is free: other viewers' signals and the commands that
// copy the handles go on.
TEST(Locks, ASessionClosesWithNoLockOfTheManagerHeld) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> end_a;
  } cases[] = {
      {"end", [](Harness& h) { spawn(h, end_into(h.manager, "A", false)); }},
      {"peer failure", [](Harness& h) {
         h.requests[0].on_peer_failure();
         h.settle();
       }},
      {"replacement", [](Harness& h) { spawn(h, start_again(h.manager, "A", h.screens[0])); }},
  };
  for (const auto& c : cases) {
    Harness h;
    h.start("A");
    h.start("B");
    h.trace.take();
    auto held = h.close_gate.try_lock();
    c.end_a(h);
    auto lines = h.trace.take();
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.front(), "close:A") << c.what;
    EXPECT_TRUE(h.manager->sessions.try_write()) << c.what << ": the map is held across a close";
    EXPECT_TRUE(h.manager->session_count.try_write()) << c.what;
    signal(h, "B", Json{{"ice", {{"candidate", "c1"}}}});
    EXPECT_EQ(h.trace.take(), std::vector<std::string>{R"(candidate:{"candidate":"c1"})"}) << c.what;
    held.reset();
    h.settle();
  }
}

// Whatever ends a session also drops the screens last offered to its viewer: with the
// admission gone a pick from them can start nothing, and the list (thumbnails and all)
// would stay for the connection's whole life.
TEST(ScreenOffer, GoesWithTheSessionOnEveryRoad) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> end;
  } cases[] = {
      {"peer failure",
       [](Harness& h) {
         h.requests[0].on_peer_failure();
         h.settle();
       }},
      {"the viewer's own close",
       [](Harness& h) {
         h.requests[0].on_peer_closed();
         h.settle();
       }},
      {"no answer in time",
       [](Harness& h) {
         h.clock.advance(kAnswerTimeout);
         h.settle();
       }},
      {"the window's end", [](Harness& h) { spawn(h, end_into(h.manager, "A", true)); }},
  };
  for (const auto& c : cases) {
    Harness h;
    h.screens.push_back(screen(1, 1920, 1080));
    h.start("A");
    ASSERT_EQ((*h.manager->screen_offers.try_read())->count("A"), 1u) << c.what;
    c.end(h);
    EXPECT_EQ(h.count(), 0u) << c.what;
    EXPECT_EQ((*h.manager->screen_offers.try_read())->count("A"), 0u) << c.what;
    h.trace.take();
    signal(h, "A", Json{{"screen", "screen:1"}});
    EXPECT_EQ(h.trace.take(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(h.requests.size(), 1u) << c.what << ": a pick after the end starts nothing";
  }
}

// Viewer ids come from the server: every line that names one logs it capped.
TEST(Logging, ViewerIdsAreLoggedCappedOnEveryRoad) {
  testing::LogCapture logs("debug");
  const std::string id = std::string(2000, 'v');
  Harness h;
  // A start without an admission.
  const ScreenInfo s = h.screens[0];
  h.run([&]() -> boost::asio::awaitable<void> { (void)co_await start_viewer_session(h.manager, id, s); });
  // A start whose admission ends while it is built.
  {
    auto held = h.start_gate.try_lock();
    spawn(h, admit_and_start(h.manager, id, s));
    h.deliver(Json{{"type", "hangup"}, {"from", id}});
  }
  h.settle();
  // The viewer's own close, and a session left without an answer.
  h.start(id);
  h.requests.back().on_peer_closed();
  h.settle();
  h.start(id);
  h.clock.advance(kAnswerTimeout);
  h.settle();
  const std::string logged = logs.take();
  for (const char* line : {"oturum başlatılmadı: v", "oturum başlatıldı ama kabul sona ermiş: v",
                           "izleyici bağlantıyı kapattı: v", "SDP yanıtı 60 sn içinde gelmedi: v"}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(logged.find(std::string(1000, 'v')), std::string::npos) << "a viewer id was logged whole";
}

// The screens listed again after a start are kept and sent only while the viewer is still
// there: an end meanwhile leaves no offer behind and sends no list.
TEST(ScreenOffer, NoListAfterTheStartForAViewerThatEndedMeanwhile) {
  Harness h;
  h.screens.push_back(screen(1, 1920, 1080));
  h.hold_lists = true;
  auto listing = h.list_gate.try_lock();
  const ScreenInfo s = h.screens[0];
  h.run([&]() -> boost::asio::awaitable<void> {
    co_await admit_viewer(*h.manager, "A");
    (void)co_await start_viewer_session(h.manager, "A", s);
  });
  h.trace.take();
  spawn(h, end_into(h.manager, "A", true));
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"hangup:A", "close:A", "event:session-ended",
                                                      "event:agent-status"}));
  listing.reset();
  h.settle();
  EXPECT_EQ(h.trace.take(), std::vector<std::string>{});
  EXPECT_TRUE((*h.manager->screen_offers.try_read())->empty());
}

// A late failure or close of a viewer's old session ends that session only: the viewer's
// newer session, or the start of it still under way, goes on, and no hangup reaches it.
TEST(PeerFailure, AnOldSessionsEndLeavesTheViewersNewSessionAlone) {
  for (bool closed_by_viewer : {false, true}) {
    SCOPED_TRACE(closed_by_viewer ? "closed" : "failed");
    auto end_old = [closed_by_viewer](Harness& h) {
      if (closed_by_viewer) {
        h.requests[0].on_peer_closed();
      } else {
        h.requests[0].on_peer_failure();
      }
      h.settle();
    };
    {
      // The old session ended already (the viewer hung up), the new one runs.
      Harness h;
      start_a(h);
      h.deliver(Json{{"type", "hangup"}, {"from", "A"}});
      h.incoming("A");
      ASSERT_TRUE(h.answer("A", true));
      ASSERT_EQ(h.requests.size(), 2u);
      ASSERT_EQ(h.count(), 1u);
      h.trace.take();
      end_old(h);
      EXPECT_EQ(h.trace.take(), std::vector<std::string>{});
      EXPECT_EQ(h.count(), 1u);
      EXPECT_EQ((*h.manager->operator_names.try_read())->at("A"), "Op A");
    }
    {
      // The old session still runs while the viewer's new admission starts its next one.
      Harness h;
      start_a(h);
      h.incoming("A");
      auto held = h.start_gate.try_lock();
      spawn(h, answer_into(h.manager, "A", nullptr));
      ASSERT_EQ(h.requests.size(), 2u);
      h.trace.take();
      end_old(h);
      EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"close:A", "event:agent-status"}));
      held.reset();
      h.settle();
      EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"signal:A:offer", "signal:A:ice", "event:agent-status",
                                                          "event:session-started"}));
      EXPECT_EQ(h.count(), 1u);
      EXPECT_EQ((*h.manager->operator_names.try_read())->at("A"), "Op A");
    }
  }
}

// The accept, and the window's answer, never wait for the session to be built: the message
// that admitted the viewer (or carried its screen pick) is done, so the connection reads and
// writes again, and the accept is queued while the start is still under way.
TEST(Admission, TheAcceptIsOutAndTheAnswerDoneWhileTheSessionIsStillBeingBuilt) {
  const std::vector<std::string> started = {"signal:A:offer", "signal:A:ice", "event:agent-status",
                                            "event:session-started"};
  std::vector<std::string> started_and_listed = started;
  started_and_listed.push_back("signal:A:screens");
  struct Case {
    const char* what;
    std::function<void(Harness&, bool*, Status*)> admit;
    std::vector<std::string> before_the_start_ends;
    std::vector<std::string> after;
  } cases[] = {
      {"password",
       [](Harness& h, bool* done, Status*) {
         ASSERT_TRUE(set_unattended_password(h.config.path(), Json{{"password", "doğru-parola"}}));
         Json msg = {{"type", "incoming"}, {"viewerId", "A"}, {"operatorName", "Op A"}, {"mode", "password"},
                     {"passwordAttempt", "doğru-parola"}};
         spawn(h, dispatch_into(h.manager, msg.dump(), &h.clock, done));
       },
       {"event:agent-status", "accept:A"}, started},
      {"consent",
       [](Harness& h, bool* done, Status* answered) {
         h.incoming("A");
         h.trace.take();
         spawn(h, answer_into(h.manager, "A", answered));
         *done = answered->ok();
       },
       {"event:consent-closed", "accept:A"}, started},
      {"screen pick",
       [](Harness& h, bool* done, Status*) {
         h.screens.push_back(screen(1, 1920, 1080));
         h.run([&h]() -> boost::asio::awaitable<void> {
           co_await admit_viewer(*h.manager, "A");
           (void)co_await offer_screens(h.manager, "A");
         });
         h.trace.take();
         Json pick = {{"type", "signal"}, {"from", "A"}, {"data", {{"screen", "screen:1"}}}};
         spawn(h, dispatch_into(h.manager, pick.dump(), &h.clock, done));
       },
       {}, started_and_listed},
  };
  for (const auto& c : cases) {
    Harness h;
    auto held = h.start_gate.try_lock();
    bool done = false;
    Status answered = make_error("still running");
    c.admit(h, &done, &answered);
    EXPECT_TRUE(done) << c.what << ": the admission waited for the session start";
    ASSERT_EQ(h.requests.size(), 1u) << c.what;
    EXPECT_EQ(h.trace.take(), c.before_the_start_ends) << c.what;
    held.reset();
    h.settle();
    EXPECT_EQ(h.trace.take(), c.after) << c.what;
    EXPECT_EQ(h.count(), 1u) << c.what;
  }

  // A start that fails after the accept still ends the viewer with a hangup.
  Harness h;
  h.fail_start = true;
  h.incoming("A");
  h.trace.take();
  ASSERT_TRUE(h.answer("A", true));
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"event:consent-closed", "accept:A", "hangup:A",
                                                      "event:session-ended", "event:agent-status",
                                                      "event:agent-status"}));
  EXPECT_EQ(h.count(), 0u);
}

// The viewer's hangup while the prompt is open takes the request with it: the window drops
// the prompt, and the user's later accept sends nothing and starts nothing. Another
// viewer's hangup leaves the request waiting.
TEST(Consent, AViewerThatHungUpDuringThePromptGetsNoSessionWhenTheUserAccepts) {
  Harness h;
  h.incoming("A");
  h.trace.take();
  h.deliver(Json{{"type", "hangup"}, {"from", "B"}});
  h.trace.take();
  EXPECT_TRUE((*h.manager->pending_consent.try_lock())->has_value()) << "another viewer's hangup";

  h.deliver(Json{{"type", "hangup"}, {"from", "A"}});
  EXPECT_EQ(h.trace.take(), (std::vector<std::string>{"event:consent-closed", "event:session-ended",
                                                      "event:agent-status"}));
  EXPECT_EQ(h.shell->last("consent-closed"), R"({"viewerId":"A"})");
  EXPECT_NE(h.shell->last("agent-status").find(R"("connection":"online")"), std::string::npos);
  EXPECT_EQ(h.answer("A", true).error(), "bekleyen istek yok");
  h.clock.advance(kConsentTimeout);
  h.settle();
  EXPECT_EQ(h.trace.take(), std::vector<std::string>{}) << "no accept, no offer, no timeout reject";
  EXPECT_TRUE(h.requests.empty());
  EXPECT_EQ(h.count(), 0u);
  EXPECT_TRUE((*h.manager->operator_names.try_read())->empty());

  // The next viewer is asked as usual, not turned away as busy.
  h.incoming("C");
  EXPECT_NE(h.shell->last("consent-request").find(R"("viewerId":"C")"), std::string::npos);
}

}  // namespace quelbrin
