// The service's command lines and the worker they start, with fake sessions and processes.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/service.hpp"
#include "service/service_command.hpp"
#include "service/worker_control.hpp"
#include "support/scratch.hpp"
#include "support/eventually.hpp"
#include "util/json.hpp"

namespace quelbrin::service {
namespace {

struct Service {
  SecureWorkerState state;
  platform::fake::ConsoleSessions sessions;
  platform::fake::SessionProcesses processes;
  WorkerControl control{state, WorkerDeps{sessions, processes,
                                          [] { return Result<std::filesystem::path>("/opt/quelbrin/agent"); }, {}}};
  Service() { sessions.set(platform::fake::ConsoleSessions::numbered(1)); }
};

TEST(ServiceCommandLine, RequestsAndTheirReplies) {
  struct Case {
    std::string request;
    const char* reply;
  } cases[] = {
      {"  \xEF\xBB\xBF{\"cmd\":\"status\"}  \r\n", R"({"ok":true,"server_alive":false,"pid":0,"wanted":false})"},
      {"{\"cmd\":\"status\"}\n{\"cmd\":\"stop_worker\"}\n",
       R"({"ok":true,"server_alive":false,"pid":0,"wanted":false})"},
      {"", R"({"ok":false,"error":"empty"})"},
      {"\n", R"({"ok":false,"error":"empty"})"},
      {" \t\r\n", R"({"ok":false,"error":"empty"})"},
      {"{\"cmd\":\"st\xFF\"}\n", R"({"ok":false,"error":"empty"})"},
      {"{\"cmd\":\"status\"} x\n", R"({"ok":false,"error":"bad-json"})"},
      {"{\"cmd\":\n", R"({"ok":false,"error":"bad-json"})"},
      {"[\"status\"]\n", R"({"ok":false,"error":"unknown-cmd"})"},
      {"{\"cmd\":5}\n", R"({"ok":false,"error":"unknown-cmd"})"},
      {"{\"cmd\":\"STATUS\"}\n", R"({"ok":false,"error":"unknown-cmd"})"},
      {"{\"fps\":60}\n", R"({"ok":false,"error":"unknown-cmd"})"},
      {"{\"cmd\":\"stop_worker\"}", R"({"ok":true})"},
      {"{\"cmd\":\"stop_server\",\"other\":[1]}\n", R"({"ok":true})"},
      {"{\"cmd\":\"send_sas\"}\n", R"({"ok":false,"error":"SendSAS bulunamadı"})"},
  };
  Service s;
  for (const auto& c : cases) EXPECT_EQ(s.control.serve(c.request), c.reply) << c.request;
  EXPECT_TRUE(s.processes.spawned.empty());
}

TEST(ServiceCommandLine, WorkerFrameRateRule) {
  struct Case {
    const char* fps;  // JSON text, or nullptr for absent
    std::uint32_t want;
  } cases[] = {{"30", 40},     {"\"30\"", 40},  {"0", 40},    {"-5", 40},       {"60.5", 40},
               {"\"abc\"", 40}, {nullptr, 40},  {"60", 60},   {"\"+60\"", 60},  {"144", 144},
               {"\"\"", 40},   {"\"6 0\"", 40}, {"true", 40}, {"4294967296", 40}, {"\"99999999999\"", 40}};
  for (const auto& c : cases) {
    if (c.fps == nullptr) {
      EXPECT_EQ(worker_fps_of(nullptr), c.want);
      continue;
    }
    Json v = Json::parse(c.fps);
    EXPECT_EQ(worker_fps_of(&v), c.want) << c.fps;
  }
}

TEST(ServiceCommandLine, ErrorTextsAlwaysGiveAReplyThatParses) {
  const std::string text = "Erişim \"engellendi\" C:\\yol\tsekme\r\n";
  const std::string reply = error_reply(text);
  EXPECT_EQ(escape_json_text("a\\b\"c\r\nd"), "a\\\\b\\\"c  d");
  auto parsed = json::parse_strict(reply);
  ASSERT_TRUE(parsed) << reply;
  EXPECT_EQ((*parsed)["error"], "Erişim \"engellendi\" C:\\yol\tsekme  ");
  EXPECT_EQ(reply.find('\n'), std::string::npos);
}

TEST(ServiceWorker, StartLaunchesOnceIntoTheConsoleSessionAndKeepsTheNewRateForLater) {
  testing::LogCapture logs;
  Service s;
  EXPECT_EQ(s.control.serve("{\"cmd\":\"start_server\",\"fps\":\"+60\"}\n"), R"({"ok":true})");
  ASSERT_EQ(s.processes.spawned.size(), 1u);
  const auto& w = s.processes.spawned[0];
  EXPECT_EQ(w.argv, (std::vector<std::string>{"/opt/quelbrin/agent", "--server", "--fps", "60"}));
  EXPECT_EQ(w.session, 1u);
  EXPECT_EQ(s.state.launch_session.load(), 1u);
  EXPECT_NE(logs.take().find(fmt::format("--server fırlatıldı: pid={} oturum=1 desktop=default", w.pid)),
            std::string::npos);

  EXPECT_EQ(s.control.serve("{\"cmd\":\"secure_capture\",\"fps\":144}"), R"({"ok":true})");
  EXPECT_EQ(s.processes.spawned.size(), 1u);
  EXPECT_EQ(s.state.worker_fps.load(), 144u);
  EXPECT_EQ(s.control.serve("{\"cmd\":\"status\"}"),
            fmt::format(R"({{"ok":true,"server_alive":true,"pid":{},"wanted":true}})", w.pid));

  EXPECT_EQ(s.control.serve("{\"cmd\":\"stop_server\"}"), R"({"ok":true})");
  EXPECT_EQ(s.processes.terminated, (std::vector<std::uint32_t>{w.pid}));
  EXPECT_NE(logs.take().find(fmt::format("--server sonlandırıldı: pid={}", w.pid)), std::string::npos);
  EXPECT_EQ(s.control.serve("{\"cmd\":\"status\"}"), R"({"ok":true,"server_alive":false,"pid":0,"wanted":false})");
  // Not wanted any more: the watch leaves it alone.
  s.control.watch_pass();
  EXPECT_EQ(s.processes.spawned.size(), 1u);
}

TEST(ServiceWorker, LaunchFailuresAreRepliedAndRetriedByTheWatch) {
  testing::LogCapture logs;
  Service s;
  s.sessions.set(std::nullopt);
  EXPECT_EQ(s.control.serve("{\"cmd\":\"start_server\"}"), R"({"ok":false,"error":"aktif oturum yok"})");
  EXPECT_TRUE(s.state.wanted.load());
  s.control.watch_pass();  // still no session: the pass is skipped
  EXPECT_TRUE(s.processes.spawned.empty());

  s.processes.fail_spawn = "spawn /opt/quelbrin/agent: \"No such file\"\r\n";
  s.sessions.set(platform::fake::ConsoleSessions::numbered(3));
  s.control.watch_pass();
  std::string text = logs.take();
  EXPECT_NE(text.find("oturum değişti: 4294967295 → 3 — --server yeniden fırlatılacak"), std::string::npos) << text;
  EXPECT_NE(text.find("WARN  quelbrin_agent_lib::service] session_watch relaunch: spawn"), std::string::npos) << text;
  EXPECT_TRUE(json::parse_strict(s.control.serve("{\"cmd\":\"start_server\"}")).ok());

  s.processes.fail_spawn.clear();
  s.control.watch_pass();  // same session, no worker: the dead-worker branch
  EXPECT_NE(logs.take().find("--server öldü — yeniden fırlatılıyor"), std::string::npos);
  EXPECT_EQ(s.processes.spawned.size(), 1u);
  EXPECT_EQ(s.state.worker_fps.load(), 40u);
}

TEST(ServiceWorker, WatchRelaunchesAKilledWorkerAndFollowsASessionChange) {
  testing::LogCapture logs;
  Service s;
  ASSERT_EQ(s.control.serve("{\"cmd\":\"start_server\"}"), R"({"ok":true})");
  const std::uint32_t first = s.processes.spawned.at(0).pid;
  s.control.watch_pass();
  EXPECT_EQ(s.processes.spawned.size(), 1u);

  s.processes.kill(first);
  s.control.watch_pass();
  ASSERT_EQ(s.processes.spawned.size(), 2u);
  const std::uint32_t second = s.processes.spawned[1].pid;
  EXPECT_EQ(s.state.worker_pid.load(), second);
  logs.take();

  s.sessions.set(platform::fake::ConsoleSessions::numbered(2));
  s.control.watch_pass();
  ASSERT_EQ(s.processes.spawned.size(), 3u);
  EXPECT_EQ(s.processes.spawned[2].session, 2u);
  EXPECT_EQ(s.processes.terminated, (std::vector<std::uint32_t>{second}));
  EXPECT_EQ(s.state.launch_session.load(), 2u);
  std::string text = logs.take();
  EXPECT_NE(text.find("oturum değişti: 1 → 2"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("--server sonlandırıldı: pid={}", second)), std::string::npos) << text;
}

TEST(ServiceWorker, AStartCommandAndTheWatchNeverLaunchTwoWorkers) {
  // The command thread's launch is held inside its spawn; meanwhile the watch finds no live
  // worker in the same session and relaunches. Run side by side, both spawned, and the
  // later pid recorded hid the other worker, which kept running.
  struct HeldSpawn final : platform::SessionProcesses {
    platform::fake::SessionProcesses inner;
    std::atomic<int> spawns{0};
    std::atomic<bool> release{false};
    Result<std::uint32_t> spawn(const platform::ConsoleSession& session,
                                const std::vector<std::string>& argv) override {
      if (spawns.fetch_add(1) == 0) {
        // Held until the watch has spawned too, or for a short while when it cannot.
        testing::eventually([this] { return release.load() || spawns.load() > 1; }, std::chrono::milliseconds(300));
      }
      return inner.spawn(session, argv);
    }
    bool alive(std::uint32_t pid) override { return inner.alive(pid); }
    bool terminate(std::uint32_t pid) override { return inner.terminate(pid); }
  };
  SecureWorkerState state;
  platform::fake::ConsoleSessions sessions;
  sessions.set(platform::fake::ConsoleSessions::numbered(1));
  HeldSpawn processes;
  WorkerControl control{state, WorkerDeps{sessions, processes,
                                          [] { return Result<std::filesystem::path>("/opt/quelbrin/agent"); }, {}}};

  std::string reply;
  std::thread command([&] { reply = control.serve("{\"cmd\":\"start_server\"}"); });
  ASSERT_TRUE(testing::eventually([&] { return processes.spawns.load() == 1; }));
  std::thread watch([&] { control.watch_pass(); });
  watch.join();
  processes.release = true;
  command.join();

  EXPECT_EQ(reply, R"({"ok":true})");
  EXPECT_EQ(processes.inner.running.size(), 1u) << "one worker runs";
  ASSERT_EQ(processes.inner.running.count(state.worker_pid.load()), 1u) << "and it is the one recorded";
}

}  // namespace
}  // namespace quelbrin::service
