#include <atomic>
#include <cctype>
#include <cerrno>
#include <functional>
#include <future>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "app/setup.hpp"
#include "core/agent_services.hpp"
#include "core/relay_records.hpp"
#include "core/whole_file.hpp"
#include "core/signaling_context.hpp"
#include "platform/fake/service.hpp"
#include "platform/fake/system.hpp"
#include "session/session_manager.hpp"
#include "session/startup_commands.hpp"
#include "session/stream_commands.hpp"
#include "session/ui_commands.hpp"
#include "settings/stream_prefs.hpp"
#include "support/fake_shell.hpp"
#include "support/scratch.hpp"
#include "util/panic.hpp"

namespace quelbrin {
namespace {

using quelbrin::testing::eventually;

struct Outcome {
  bool handled = false;
  bool ok = false;
  std::string text;
};

struct Dispatcher {
  testing::ScratchDir dir;
  Runtime runtime{1, 1};
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
  AppHandle app{std::make_shared<testing::FakeShell>(), state, &runtime};
  // The start-up commands must never reach this machine's autostart folder or services.
  platform::fake::ServiceManager services;
  platform::fake::Elevation elevation;

  explicit Dispatcher(unsigned blocking_threads = 1) : runtime(1, blocking_threads) {
    state->manage(std::make_shared<AppState>(AppState{dir.path(), "123456789"}));
    auto startup = std::make_shared<StartupControls>();
    startup->executable = [] { return Result<std::filesystem::path>("/opt/q/agent"); };
    startup->config_root = [this] { return Result<std::filesystem::path>(dir.path()); };
    startup->services = &services;
    startup->elevation = &elevation;
    state->manage(startup);
  }
  std::shared_ptr<SignalingContext> add_context() {
    auto ctx = make_signaling_context("123456789", "h", {"wss://r/ws", target_source::kFallback, {}, {}, false}, dir.path());
    register_signaling_context(app, ctx);
    return ctx;
  }
  Outcome call(const std::string& name, Json args = Json::object()) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto fut = done->get_future();
    CommandReply reply([done](bool ok, std::string text) { done->set_value({true, ok, std::move(text)}); });
    if (!invoke_handler(app, name, std::move(args), reply)) return {};
    reply = CommandReply();
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {true, false, "timed out"};
    return fut.get();
  }
};

TEST(UiCommandDispatcher, AllNamesKnownExactlyAndContextCommandsWaitForTheContext) {
  Dispatcher d;
  ASSERT_EQ(command_table().size(), 33u);
  const std::set<std::string> needs_context = {"get_agent_status", "set_image_quality", "set_custom_bitrate",
                                               "set_preferred_fps", "respond_consent", "end_remote_session",
                                               "end_remote_session_viewer", "send_chat_message",
                                               "create_support_ticket", "send_session_rating",
                                               "send_file_to_viewer"};
  const Json full = Json::parse(R"({"password":"pass","pref":"vp8","quality":"low","kbps":3000,"fps":30,
      "enabled":true,"relayId":"r","viewerId":"v","accepted":true,"text":"t","subject":"s","description":"d",
      "priority":"p","sessionId":-4,"rating":5,"comment":"c","bolme":"ekran"})");
  for (const auto& c : command_table()) {
    const std::string name(c.name);
    Outcome o = d.call(name, full);
    ASSERT_TRUE(o.handled) << name;
    if (needs_context.count(name)) {
      EXPECT_EQ(o.text, missing_state_text(name, "state")) << name;
    }
    EXPECT_FALSE(d.call(name + " ").handled);
    std::string upper = name;
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    EXPECT_FALSE(d.call(upper).handled);
  }
  EXPECT_EQ(d.call("get_device_id").text, R"("123456789")");
  EXPECT_EQ(d.call("get_app_version").text, R"("0.5.2")");
  EXPECT_EQ(d.call("macos_izinleri").text, R"({"ekran":true,"erisilebilirlik":true})");
  d.add_context();
  Outcome status = d.call("get_agent_status");
  EXPECT_TRUE(status.ok);
  EXPECT_NE(status.text.find(R"("connection":"starting","detail":"Relay aranıyor…")"), std::string::npos);
}

TEST(UiCommandDispatcher, ArgumentKinds) {
  Dispatcher d;
  d.add_context();
  struct Case {
    const char* command;
    const char* args;
    const char* key;
    bool missing;  // else ill-typed
  } cases[] = {
      {"set_custom_bitrate", R"({"kbps":5000.5})", "kbps", false},
      {"set_custom_bitrate", R"({"kbps":-1})", "kbps", false},
      {"set_custom_bitrate", R"({"kbps":"5000"})", "kbps", false},
      {"set_custom_bitrate", R"({})", "kbps", true},
      {"set_preferred_fps", R"({"fps":4294967296})", "fps", false},
      {"end_remote_session_viewer", R"({})", "viewerId", true},
      // No viewer has the empty id; the server would get a hangup for nobody.
      {"end_remote_session_viewer", R"({"viewerId":""})", "viewerId", false},
      {"respond_consent", R"({"viewerId":"v","accepted":1})", "accepted", false},
      {"macos_ayarlari_ac", R"({})", "bolme", true},
      {"send_session_rating", R"({"sessionId":1,"rating":256,"comment":""})", "rating", false},
      {"send_session_rating", R"({"sessionId":9223372036854775808,"rating":1,"comment":""})", "sessionId", false},
      {"set_unattended_password", R"({"password":null})", "password", false},
  };
  for (const auto& c : cases) {
    Outcome o = d.call(c.command, Json::parse(c.args));
    EXPECT_FALSE(o.ok) << c.command << c.args;
    if (c.missing) {
      EXPECT_EQ(o.text, missing_key_text(c.command, c.key)) << c.command;
    } else {
      EXPECT_EQ(o.text.rfind(invalid_args_text(c.command, c.key, "").substr(0, 20), 0), 0u) << o.text;
      EXPECT_NE(o.text.find(c.key), std::string::npos) << o.text;
    }
  }
  // An optional text may be null or absent; without a connection the body stops at its first check.
  EXPECT_EQ(d.call("send_file_to_viewer", Json::parse(R"({"viewerId":null})")).text, "signaling bağlantısı hazır değil");
  EXPECT_EQ(stream_settings.custom_bitrate_kbps.get(), 5000u);
  EXPECT_EQ(d.call("respond_consent", Json::parse(R"({"viewerId":"v","accepted":true})")).text,
            "signaling bağlantısı hazır değil");
}

// The window's calls come on the bridge's thread, which serves every page: no command runs
// there, and one that waits on the system (systemctl, pkexec, scrypt, files) holds up
// neither the caller nor the quick commands.
TEST(UiCommandDispatcher, CallsRunOnTheRuntimeAndAWaitingOneHoldsUpNoOther) {
  Dispatcher d;
  std::promise<void> version_answered;
  std::shared_future<void> answered = version_answered.get_future().share();
  std::string body_thread;
  bool others_ran = false;
  d.state->get<StartupControls>()->config_root = [&]() -> Result<std::filesystem::path> {
    body_thread = current_thread_name();
    others_ran = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return d.dir.path();
  };
  auto handler = make_command_handler(d.app);
  std::promise<bool> autostart;
  ASSERT_TRUE(handler("get_autostart_enabled", Json::object(),
                      CommandReply([&](bool ok, std::string) { autostart.set_value(ok); })));
  std::once_flag once;
  ASSERT_TRUE(handler("get_app_version", Json::object(), CommandReply([&](bool, std::string) {
    std::call_once(once, [&] { version_answered.set_value(); });
  })));
  auto done = autostart.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(others_ran);
  EXPECT_EQ(body_thread.rfind("quelbrin-blk-", 0), 0u) << body_thread;
  EXPECT_FALSE(handler("get_app_version ", Json::object(), CommandReply()));
}

// A systemctl that does not answer: its polls share the call that runs, and neither they
// nor the other system calls take the threads the window's other commands need.
class StuckServices final : public platform::ServiceManager {
 public:
  explicit StuckServices(std::shared_future<void> answered) : answered_(std::move(answered)) {}
  Status open_for_changes() override { return inner.open_for_changes(); }
  Status connect() override {
    ++connects;
    answered_.wait();
    return inner.connect();
  }
  Status find(std::string_view name) override { return inner.find(name); }
  Status create(std::string_view name, const platform::ServiceDefinition& def) override { return inner.create(name, def); }
  Status update(std::string_view name, const platform::ServiceDefinition& def) override { return inner.update(name, def); }
  Status start(std::string_view name) override { return inner.start(name); }
  Status request_stop(std::string_view name) override { return inner.request_stop(name); }
  Result<platform::ServiceActivity> query(std::string_view name) override { return inner.query(name); }
  Result<std::string> stored_command_line(std::string_view name) override { return inner.stored_command_line(name); }
  Status remove(std::string_view name) override { return inner.remove(name); }
  Result<std::filesystem::path> install_program(const std::filesystem::path& program) override {
    return inner.install_program(program);
  }
  Status remove_program() override { return inner.remove_program(); }

  platform::fake::ServiceManager inner;
  std::atomic<int> connects{0};

 private:
  std::shared_future<void> answered_;
};

TEST(UiCommandDispatcher, AServicePollStillBeingAnsweredSharesItsAnswer) {
  Dispatcher d(8);
  std::promise<void> answer;
  StuckServices services(answer.get_future().share());
  d.state->get<StartupControls>()->services = &services;
  struct Call {
    std::promise<Outcome> done;
    std::future<Outcome> result = done.get_future();
  };
  std::vector<std::unique_ptr<Call>> polls, others, later;
  // Whatever fails below, no call is left inside `services` when it goes.
  bool answered = false;
  auto give_answer = [&] {
    if (!std::exchange(answered, true)) answer.set_value();
  };
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{[&] {
    give_answer();
    d.runtime.stop();
  }};
  auto handler = make_command_handler(d.app);
  auto ask = [&](const std::string& name, std::vector<std::unique_ptr<Call>>& calls) {
    calls.push_back(std::make_unique<Call>());
    Call* c = calls.back().get();
    ASSERT_TRUE(handler(name, Json::object(), CommandReply([c](bool ok, std::string text) {
      c->done.set_value({true, ok, std::move(text)});
    })));
  };
  // The page asks every 5 s, and every 1 s while an installation runs.
  for (int i = 0; i < 12; ++i) ask("get_service_status", polls);
  ASSERT_TRUE(eventually([&] { return services.connects == 1; }));

  for (const char* name : {"has_unattended_password", "get_autostart_enabled", "get_preferred_relay"}) ask(name, others);
  for (auto& c : others) {
    ASSERT_EQ(c->result.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "held up by the polls";
    EXPECT_TRUE(c->result.get().ok);
  }
  EXPECT_EQ(polls.front()->result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  give_answer();
  std::string first;
  for (auto& c : polls) {
    ASSERT_EQ(c->result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Outcome o = c->result.get();
    EXPECT_TRUE(o.ok) << o.text;
    if (first.empty()) first = o.text;
    EXPECT_EQ(o.text, first);
  }
  EXPECT_EQ(services.connects.load(), 1) << "one systemctl run for all the calls that came while it ran";

  // Once answered, the next poll asks again.
  ask("get_service_status", later);
  ASSERT_EQ(later.front()->result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(later.front()->result.get().text, first);
  EXPECT_EQ(services.connects.load(), 2);
}

TEST(StreamCommands, BitrateClampAndFpsSnapReachALiveSession) {
  Dispatcher d;
  auto ctx = d.add_context();
  auto manager = std::make_shared<SessionManager>();
  manager->context = ctx;
  auto session = std::make_shared<AsyncMutex<WebRtcSession>>(WebRtcSession("A", nullptr,
      std::make_shared<std::atomic<std::uint32_t>>(1), std::make_shared<std::atomic<std::uint32_t>>(1)));
  (**manager->sessions.try_write())["A"] = session;
  **ctx->manager_slot->try_write() = manager;
  // The manager refers to the context that holds it, as a connection's does until it ends.
  struct SlotClear {
    SignalingContext& c;
    ~SlotClear() {
      if (auto slot = c.manager_slot->try_write()) **slot = nullptr;
    }
  } clear_slot{*ctx};
  auto cells = [&] {
    auto s = session->try_lock();
    return std::make_pair(s->operator*().bitrate_bps()->load(), s->operator*().auto_fps()->load());
  };

  struct Bitrate {
    std::uint32_t kbps, stored, bps;
  } bitrates[] = {{0, 2500, 2'500'000}, {2500, 2500, 2'500'000}, {2501, 2501, 2'501'000}, {3000, 3000, 3'000'000},
                  {25000, 25000, 25'000'000}, {1'000'000, 25000, 25'000'000}};
  for (const auto& b : bitrates) {
    Outcome o = d.call("set_custom_bitrate", Json{{"kbps", b.kbps}});
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_EQ(stream_settings.custom_bitrate_kbps.get(), b.stored);
    EXPECT_EQ(stream_settings.image_quality.get(), 3u);
    EXPECT_EQ(stream_settings.target_bitrate_kbps.get(), b.stored);
    EXPECT_EQ(cells().first, b.bps) << b.kbps;
  }
  ASSERT_TRUE(d.call("set_image_quality", Json{{"quality", "best"}}).ok);
  EXPECT_EQ(cells(), std::make_pair(12'000'000u, 40u));
  ASSERT_TRUE(d.call("set_image_quality", Json{{"quality", "BEST"}}).ok);
  EXPECT_EQ(stream_settings.image_quality.get(), 1u);

  struct Fps {
    std::uint32_t in, out;
  } fps[] = {{1, 30}, {34, 30}, {35, 40}, {44, 40}, {45, 50}, {54, 50}, {55, 60}, {240, 60}, {0, 0}};
  for (const auto& f : fps) {
    Outcome o = d.call("set_preferred_fps", Json{{"fps", f.in}});
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.text, std::to_string(f.out));
    EXPECT_EQ(stream_settings.preferred_fps.get(), f.out);
    EXPECT_EQ(cells().second, f.out == 0 ? 40u : f.out) << f.in;
  }
}

TEST(ConsentCommand, AnAnswerKeepsItsManagerButNotTheConnectionSlot) {
  Dispatcher d;
  auto ctx = d.add_context();
  AsyncMutex<int> start_gate;
  auto backend = std::make_shared<ViewerBackend>();
  backend->list_screens = []() -> Result<std::vector<ScreenInfo>> {
    return std::vector<ScreenInfo>{{"screen:0", "Ekran", std::nullopt, 0, 0, 1920, 1080, 0, true}};
  };
  backend->start_session = [&start_gate](ViewerSessionRequest) -> boost::asio::awaitable<Result<StartedViewerSession>> {
    auto go = co_await start_gate.lock();
    co_return make_error("peer refused");
  };
  backend->executor = d.runtime.executor();
  auto [tx, rx] = make_unbounded<Json>();
  auto manager = make_session_manager(d.app, ctx, std::move(tx), backend);
  **manager->pending_consent.try_lock() = PendingConsent{"v", "Op"};
  **ctx->manager_slot->try_write() = manager;
  std::weak_ptr<SessionManager> kept = manager;
  manager.reset();

  auto held = start_gate.try_lock();
  auto done = std::make_shared<std::promise<Outcome>>();
  CommandReply reply([done](bool ok, std::string text) { done->set_value({true, ok, std::move(text)}); });
  ASSERT_TRUE(invoke_handler(d.app, "respond_consent", Json{{"viewerId", "v"}, {"accepted", true}}, reply));
  reply = CommandReply();
  // The answer comes while the session start still waits at the gate, and the connection
  // can take its slot back meanwhile.
  auto fut = done->get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Outcome o = fut.get();
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "null");
  ASSERT_TRUE(eventually([&] { return start_gate.waiting() == 1; }));
  {
    auto slot = ctx->manager_slot->try_write();
    ASSERT_TRUE(slot) << "the slot is held for the whole session start";
    **slot = nullptr;
  }
  held.reset();
  // The start ends on its own and lets its manager go.
  EXPECT_TRUE(eventually([&] { return kept.expired(); }));
}

// Discovery as the relay commands see it: one scripted answer, and the number of runs.
struct ScriptedDiscovery {
  std::atomic<int> runs{0};
  Result<DiscoveredRelays> answer = make_error("not scripted");
};

boost::asio::awaitable<Result<DiscoveredRelays>> run_scripted(std::shared_ptr<ScriptedDiscovery> discovery) {
  ++discovery->runs;
  co_return discovery->answer;
}

std::shared_ptr<ScriptedDiscovery> script_discovery(Dispatcher& d) {
  auto discovery = std::make_shared<ScriptedDiscovery>();
  auto services = std::make_shared<AgentServices>();
  services->discover_relays = [discovery] { return run_scripted(discovery); };
  d.state->manage(services);
  return discovery;
}

void store_preferred(const std::filesystem::path& dir) {
  ASSERT_TRUE(save_preferred_relay(dir, PreferredRelay{"a", "wss://h1/ws", "h1", false}).ok());
}

// Both commands answer with the relays in discovery order, before any connection exists;
// only change_relay forgets the stored choice, and a missing file is no error.
TEST(RelayCommands, ListAndChangeReplyTheDiscoveredRelaysAndOnlyChangeForgetsTheChoice) {
  Dispatcher d;
  auto discovery = script_discovery(d);
  discovery->answer = DiscoveredRelays{{RelayStatus{"a", "h1", "eu", "wss://h1/ws", 12, true},
                                        RelayStatus{"b", "h2", "", "wss://h2/ws", std::nullopt, false}},
                                       std::nullopt};
  const std::string listed = R"([{"id":"a","host":"h1","region":"eu","signaling":"wss://h1/ws","latencyMs":12,)"
                             R"("reachable":true},{"id":"b","host":"h2","region":"","signaling":"wss://h2/ws",)"
                             R"("latencyMs":null,"reachable":false}])";
  store_preferred(d.dir.path());

  Outcome list = d.call("list_relays");
  EXPECT_TRUE(list.ok);
  EXPECT_EQ(list.text, listed);
  EXPECT_TRUE(load_preferred_relay(d.dir.path()).has_value()) << "list_relays keeps the stored choice";

  Outcome change = d.call("change_relay");
  EXPECT_TRUE(change.ok);
  EXPECT_EQ(change.text, listed);
  EXPECT_FALSE(std::filesystem::exists(d.dir / kPreferredRelayFile));

  Outcome again = d.call("change_relay");
  EXPECT_TRUE(again.ok) << again.text;
  EXPECT_EQ(again.text, listed);
  EXPECT_EQ(discovery->runs, 3);

  discovery->answer = DiscoveredRelays{};
  EXPECT_EQ(d.call("list_relays").text, "[]");
}

TEST(RelayCommands, ADiscoveryFailureRejectsWithItsText) {
  Dispatcher d;
  auto discovery = script_discovery(d);
  discovery->answer = make_error("Uygun relay bulunamadı");
  store_preferred(d.dir.path());

  Outcome list = d.call("list_relays");
  EXPECT_FALSE(list.ok);
  EXPECT_EQ(list.text, "Uygun relay bulunamadı");
  EXPECT_TRUE(load_preferred_relay(d.dir.path()).has_value()) << "a failed list changes nothing";

  Outcome change = d.call("change_relay");
  EXPECT_FALSE(change.ok);
  EXPECT_EQ(change.text, "Uygun relay bulunamadı");
  EXPECT_FALSE(std::filesystem::exists(d.dir / kPreferredRelayFile)) << "the choice is forgotten before discovery";
}

TEST(RelayCommands, AChoiceThatCannotBeDeletedRejectsWithTheSystemsTextAndRunsNoDiscovery) {
  Dispatcher d;
  auto discovery = script_discovery(d);
  // A folder with something in it refuses a plain delete, also for root.
  std::filesystem::create_directories(d.dir / kPreferredRelayFile / "x");
  Outcome change = d.call("change_relay");
  EXPECT_FALSE(change.ok);
  EXPECT_EQ(change.text, files::os_error_text(ENOTEMPTY));
  EXPECT_EQ(discovery->runs, 0);
  EXPECT_TRUE(std::filesystem::exists(d.dir / kPreferredRelayFile));
}

TEST(RelayCommands, TwoConcurrentPicksGiveConnectedAndRestartRequired) {
  Dispatcher d;
  register_relay_picker_gate(d.app);
  auto services = std::make_shared<AgentServices>();
  services->save_preferred_relay = [](const std::filesystem::path& dir, const PreferredRelay& r) {
    return save_preferred_relay(dir, r);
  };
  services->select_relay_by_id = [](std::string id) -> boost::asio::awaitable<Result<SignalingTarget>> {
    if (id != "r1" && id != "r2") co_return make_error("Uygun relay bulunamadı");
    co_return SignalingTarget{"wss://" + id + "/ws", target_source::kUserSelected, id, id, false};
  };
  d.state->manage(services);
  auto gate = relay_gate_lookup(d.app);
  std::promise<std::optional<OneshotReceiver<PreferredRelay>>> parked;
  d.runtime.spawn("park", [](RelayPickerGate* g, std::promise<std::optional<OneshotReceiver<PreferredRelay>>>* p)
                              -> boost::asio::awaitable<void> { p->set_value(co_await park_relay_pick(*g)); }(gate.get(), &parked));
  auto receiver = parked.get_future().get();

  EXPECT_EQ(d.call("select_relay", Json{{"relayId", "nope"}}).text, "Uygun relay bulunamadı");
  EXPECT_FALSE(load_preferred_relay(d.dir.path()).has_value());

  auto first = std::async(std::launch::async, [&] { return d.call("select_relay", Json{{"relayId", "r1"}}); });
  auto second = std::async(std::launch::async, [&] { return d.call("select_relay", Json{{"relayId", "r2"}}); });
  std::multiset<std::string> answers = {first.get().text, second.get().text};
  EXPECT_EQ(answers, (std::multiset<std::string>{R"("connected")", R"("restart_required")"}));
  ASSERT_TRUE(load_preferred_relay(d.dir.path()).has_value());
  EXPECT_NE(d.call("get_preferred_relay").text, "null");
}

}  // namespace
}  // namespace quelbrin
