// The service main's control handling and stop sequence, and the installer actions, with a
// fake service host and a fake service manager.
#include <algorithm>

#include <gtest/gtest.h>

#include "platform/fake/service.hpp"
#include "service/service_install.hpp"
#include "service/service_main.hpp"
#include "support/scratch.hpp"

namespace quelbrin::service {
namespace {

using platform::ServiceActivity;

TEST(ServiceControlHandler, AnswersEachControl) {
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool stops;
  } cases[] = {{1, 0, true}, {5, 0, true}, {4, 0, false}, {2, 120, false}, {3, 120, false},
               {6, 120, false}, {14, 120, false}, {0x80, 120, false}, {0, 120, false}};
  for (const auto& c : cases) {
    StopSignal stop;
    EXPECT_EQ(service_control_handler(c.control, stop), c.answer) << c.control;
    EXPECT_EQ(stop.raised(), c.stops) << c.control;
  }
  StopSignal twice;
  EXPECT_EQ(service_control_handler(1, twice), 0u);
  EXPECT_EQ(service_control_handler(5, twice), 0u);
}

struct ServiceRun {
  testing::LogCapture logs;
  SecureWorkerState state;
  platform::fake::ConsoleSessions sessions;
  platform::fake::SessionProcesses processes;
  platform::fake::ServiceHost host;
  WorkerControl control{state, WorkerDeps{sessions, processes,
                                          [] { return Result<std::filesystem::path>("/opt/q/agent"); }, {}}};
  int threads_started = 0;
  void run() { run_service(host, control, [this] { ++threads_started; }); }
};

TEST(ServiceMain, AStopRaisedBeforeTheWaitEndsTheRunningWorkerAndReportsStopped) {
  ServiceRun r;
  r.sessions.set(platform::fake::ConsoleSessions::numbered(1));
  ASSERT_EQ(r.control.serve("{\"cmd\":\"start_server\"}"), R"({"ok":true})");
  const std::uint32_t pid = r.state.worker_pid.load();
  r.host.controls_at_register = {4, 2, 1, 1};
  r.run();
  EXPECT_EQ(r.host.answers, (std::vector<std::uint32_t>{0, 120, 0, 0}));
  EXPECT_EQ(r.host.reports, (std::vector<std::string>{"running", "stopped"}));
  EXPECT_EQ(r.threads_started, 1);
  EXPECT_FALSE(r.state.wanted.load());
  EXPECT_EQ(r.processes.terminated, (std::vector<std::uint32_t>{pid}));
  EXPECT_EQ(r.state.worker_pid.load(), 0u);
  r.control.watch_pass();
  EXPECT_EQ(r.processes.spawned.size(), 1u);
  EXPECT_NE(r.logs.take().find("INFO  quelbrin_agent_lib::service] Quelbrin servisi çalışıyor"), std::string::npos);
}

TEST(ServiceMain, AStopWithNoWorkerStillReportsStopped) {
  ServiceRun r;
  r.host.controls_at_register = {5};
  r.run();
  EXPECT_EQ(r.host.reports, (std::vector<std::string>{"running", "stopped"}));
  EXPECT_TRUE(r.processes.terminated.empty());
}

TEST(ServiceMain, StartFailuresAreLoggedWithoutReportsOrThreads) {
  for (bool registration : {true, false}) {
    ServiceRun r;
    (registration ? r.host.fail_register : r.host.fail_running) = "Access is denied";
    r.run();
    EXPECT_EQ(r.threads_started, 0);
    EXPECT_TRUE(r.host.reports.empty());
    const std::string want = registration ? "run_service hatası: control handler: Access is denied"
                                          : "run_service hatası: Access is denied";
    std::string text = r.logs.take();
    EXPECT_NE(text.find("ERROR quelbrin_agent_lib::service] " + want), std::string::npos) << text;
  }
}

struct Installer {
  platform::fake::ServiceManager manager;
  std::string exe = "/opt/quelbrin/quelbrin-agent";
  std::vector<std::chrono::milliseconds> sleeps;
  std::string stderr_text;
  InstallDeps deps{manager, [this] { return Result<std::filesystem::path>(exe); },
                   [this](std::chrono::milliseconds d) { sleeps.push_back(d); },
                   [this](std::string_view t) { stderr_text += t; }};
};

TEST(ServiceInstall, OutcomesAndTheirReports) {
  struct Case {
    const char* name;
    std::function<void(Installer&)> setup;
    int exit_code;
    const char* report;
  } cases[] = {
      {"fresh", [](Installer&) {}, 0,
       "Quelbrin servisi kuruldu ve başlatıldı.\n\nPathName: /usr/local/libexec/quelbrin/quelbrin-agent --service\n"},
      {"copy fails",
       [](Installer& i) { i.manager.fail_install_program = "/usr/local root dışındakilerce değiştirilebilir"; }, 1,
       "Servis kurulum hatası: servis programı kopyalanamadı: /usr/local root dışındakilerce değiştirilebilir\n"},
      {"not root", [](Installer& i) { i.manager.fail_open_for_changes = "Permission denied (os error 13)"; }, 1,
       "Servis kurulum hatası: SCM açılamadı (yönetici gerekli): Permission denied (os error 13)\n"},
      {"create fails, none to open",
       [](Installer& i) { i.manager.fail_create = "read-only file system"; }, 1,
       "Servis kurulum hatası: servis açılamadı: Unit QuelbrinService.service not found (not-found)\n"},
      {"update fails",
       [](Installer& i) {
         i.manager.installed = true;
         i.manager.fail_update = "No space left on device (os error 28)";
       },
       1, "Servis kurulum hatası: servis yolu güncellenemedi (eski WinSW?): No space left on device (os error 28)\n"},
      {"start fails while stopped",
       [](Installer& i) { i.manager.fail_start = "systemctl start: failed (exit status 1)"; }, 1,
       "Servis kurulum hatası: servis başlatılamadı: systemctl start: failed (exit status 1)\n"},
      {"start fails but it runs",
       [](Installer& i) {
         i.manager.fail_start = "already running";
         i.manager.running = true;
       },
       0, nullptr},
      {"old wrapper path stays",
       [](Installer& i) {
         i.manager.installed = true;
         i.manager.stored_override = "/opt/Quelbrin/WinSW-x64 --service";
       },
       0,
       "Quelbrin servisi kuruldu ve başlatıldı.\n\nPathName: /opt/Quelbrin/WinSW-x64 --service\n"
       "UYARI: hâlâ eski WinSW yolu görünüyor — yönetici olarak tekrar deneyin.\n"},
      {"path check fails quietly", [](Installer& i) { i.manager.fail_stored = "gone"; }, 0,
       "Quelbrin servisi kuruldu ve başlatıldı.\n"},
      {"no executable path",
       [](Installer& i) {
         i.deps.executable = [] { return Result<std::filesystem::path>(make_error("No such file (os error 2)")); };
       },
       1, "Servis kurulum hatası: No such file (os error 2)\n"},
  };
  for (const auto& c : cases) {
    Installer i;
    c.setup(i);
    EXPECT_EQ(install_or_update_service(i.deps), c.exit_code) << c.name;
    if (c.report != nullptr) {
      EXPECT_EQ(i.stderr_text, c.report) << c.name;
    }
    if (i.manager.definition) {
      EXPECT_EQ(i.manager.copied_from, std::optional<std::filesystem::path>(i.exe)) << c.name;
      EXPECT_EQ(i.manager.definition->command_line.rfind(i.manager.program_copy.string(), 0), 0u)
          << c.name << ": the service runs its own copy, never the file the user started";
    }
  }
}

TEST(ServiceInstall, AnExistingServiceIsStoppedWithABoundedWaitThenReconfigured) {
  Installer running;
  running.manager.installed = true;
  running.manager.running = true;
  running.manager.query_script = {ServiceActivity::Running, ServiceActivity::Pending, ServiceActivity::Stopped};
  EXPECT_EQ(install_or_update_service(running.deps), 0);
  EXPECT_EQ(running.sleeps.size(), 2u);
  EXPECT_EQ(running.manager.definition->command_line, "/usr/local/libexec/quelbrin/quelbrin-agent --service");
  EXPECT_EQ(running.manager.definition->display_name, "Quelbrin Servisi");
  EXPECT_EQ(running.manager.definition->description, "Quelbrin kilit ekranı / güvenli masaüstü servisi");

  Installer stuck;
  stuck.manager.installed = true;
  stuck.manager.fail_query = true;
  stuck.manager.program_copy = "/opt/Quelbrin Agent/quelbrin-agent";
  EXPECT_EQ(install_or_update_service(stuck.deps), 0);
  EXPECT_EQ(stuck.sleeps, std::vector<std::chrono::milliseconds>(40, std::chrono::milliseconds(250)));
  EXPECT_EQ(stuck.manager.definition->command_line, "\"/opt/Quelbrin Agent/quelbrin-agent\" --service");
  const auto& calls = stuck.manager.calls;
  auto at = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
  EXPECT_LT(at("install_program"), at("request_stop"));
  EXPECT_LT(at("request_stop"), at("update"));
  EXPECT_LT(at("update"), at("start"));
}

TEST(ServiceRemove, OutcomesAndTheirReports) {
  Installer absent;
  EXPECT_EQ(remove_service(absent.deps), 1);
  EXPECT_EQ(absent.stderr_text,
            "Servis kaldırma hatası: servis açılamadı: Unit QuelbrinService.service not found (not-found)\n");

  Installer no_manager;
  no_manager.manager.fail_connect = "systemd is not running on this machine";
  EXPECT_EQ(remove_service(no_manager.deps), 1);
  EXPECT_EQ(no_manager.stderr_text, "Servis kaldırma hatası: SCM açılamadı: systemd is not running on this machine\n");

  Installer running;
  running.manager.installed = running.manager.running = true;
  EXPECT_EQ(remove_service(running.deps), 0);
  EXPECT_EQ(running.stderr_text, "Quelbrin servisi kaldırıldı.\n");
  EXPECT_EQ(running.manager.calls.back(), "remove_program") << "the copy goes with the service";
  EXPECT_EQ(running.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)}));
  EXPECT_FALSE(running.manager.installed);

  Installer locked;
  locked.manager.installed = true;
  locked.manager.fail_remove = "Permission denied (os error 13)";
  EXPECT_EQ(remove_service(locked.deps), 1);
  EXPECT_EQ(locked.stderr_text, "Servis kaldırma hatası: servis silinemedi: Permission denied (os error 13)\n");
  EXPECT_EQ(std::count(locked.manager.calls.begin(), locked.manager.calls.end(), "remove_program"), 0);

  Installer busy;
  busy.manager.installed = true;
  busy.manager.fail_remove_program = "Device or resource busy (os error 16)";
  EXPECT_EQ(remove_service(busy.deps), 1);
  EXPECT_EQ(busy.stderr_text,
            "Servis kaldırma hatası: servis programı silinemedi: Device or resource busy (os error 16)\n");
}

TEST(ServiceUnit, CommandWordsAndTheUnitFile) {
  struct Case {
    const char* path;
    const char* word;  // nullptr: refused
  } cases[] = {
      {"/opt/q/agent", "/opt/q/agent"},
      {"/opt/Quelbrin Agent/agent", "\"/opt/Quelbrin Agent/agent\""},
      {"/opt/a\"b/agent", "\"/opt/a\\\"b/agent\""},
      {"/opt/a\\b/agent", "\"/opt/a\\\\b/agent\""},
      {"/opt/100%/$HOME", "/opt/100%%/$$HOME"},
      {"/opt/x\nExecStartPre=/bin/sh", nullptr},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    auto w = platform::service_command_word(c.path);
    if (c.word == nullptr) {
      EXPECT_FALSE(w) << c.path;
    } else {
      ASSERT_TRUE(w) << c.path;
      EXPECT_EQ(*w, c.word);
    }
  }
  auto def = service_definition("/opt/Quelbrin Agent/agent");
  ASSERT_TRUE(def);
  const std::string unit = platform::systemd_unit_text(*def);
  EXPECT_NE(unit.find("\nDescription=Quelbrin Servisi\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
  EXPECT_EQ(platform::unit_exec_start(unit), "\"/opt/Quelbrin Agent/agent\" --service");
}

}  // namespace
}  // namespace quelbrin::service
