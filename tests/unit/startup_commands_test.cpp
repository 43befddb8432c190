// Start at log-on (the autostart entry in a scratch configuration folder) and the service
// commands, with a fake service manager and a fake elevation.
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "platform/autostart.hpp"
#include "platform/fake/service.hpp"
#include "platform/fake/system.hpp"
#include "session/startup_commands.hpp"
#include "session/ui_commands.hpp"
#include "util/runtime.hpp"
#include "support/fake_shell.hpp"
#include "support/scratch.hpp"

namespace quelbrin {
namespace {

struct Controls {
  testing::ScratchDir dir;
  std::string exe = "/opt/quelbrin/quelbrin-agent";
  platform::fake::ServiceManager services;
  platform::fake::Elevation elevation;
  std::shared_ptr<StartupControls> c = std::make_shared<StartupControls>();
  Controls() {
    c->executable = [this] { return Result<std::filesystem::path>(exe); };
    c->config_root = [this] { return Result<std::filesystem::path>(dir.path() / "config"); };
    c->services = &services;
    c->elevation = &elevation;
  }
  std::filesystem::path entry() const { return dir.path() / "config" / "autostart" / "Quelbrin.desktop"; }
};

TEST(Autostart, EnableWritesAnEntryThatStartsTheExecutableAndDisableRemovesIt) {
  struct Case {
    const char* exe;
    const char* exec_line;
  } cases[] = {
      {"/opt/quelbrin/quelbrin-agent", "Exec=/opt/quelbrin/quelbrin-agent\n"},
      {"/opt/Quelbrin Agent/quelbrin-agent", "Exec=\"/opt/Quelbrin Agent/quelbrin-agent\"\n"},
      {"/opt/a$b/100%/x", "Exec=\"/opt/a\\\\$b/100%%/x\"\n"},
  };
  for (const auto& c : cases) {
    Controls k;
    k.exe = c.exe;
    EXPECT_FALSE(get_autostart_enabled(*k.c));
    auto on = set_autostart_enabled(*k.c, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(*on);
    const std::string text = testing::read_file(k.entry());
    EXPECT_NE(text.find(c.exec_line), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    auto off = set_autostart_enabled(*k.c, false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
    EXPECT_FALSE(std::filesystem::exists(k.entry()));
  }
}

TEST(Autostart, ReadingAndFailures) {
  Controls k;
  // Removing what is not there is no failure.
  auto off = set_autostart_enabled(*k.c, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);

  std::filesystem::create_directories(k.entry().parent_path());
  testing::write_file(k.entry(), "[Desktop Entry]\nType=Application\nExec=\n");
  EXPECT_FALSE(get_autostart_enabled(*k.c));
  testing::write_file(k.entry(), "[Desktop Entry]\nExec=/usr/bin/other\n");
  EXPECT_TRUE(get_autostart_enabled(*k.c));

  Controls no_exe;
  no_exe.c->executable = [] { return Result<std::filesystem::path>(make_error("No such file (os error 2)")); };
  EXPECT_EQ(set_autostart_enabled(*no_exe.c, true).error(), "exe yolu alınamadı: No such file (os error 2)");

  Controls blocked;
  testing::write_file(blocked.dir.path() / "config", "a file where the folder should be");
  EXPECT_EQ(set_autostart_enabled(*blocked.c, true).error(), "Kayıt defteri açılamadı (20)");

  Controls newline;
  newline.exe = "/opt/x\nExec=/bin/evil";
  EXPECT_FALSE(set_autostart_enabled(*newline.c, true));
  EXPECT_FALSE(std::filesystem::exists(newline.entry()));

  if (::geteuid() != 0) {
    Controls readonly;
    std::filesystem::create_directories(readonly.entry().parent_path());
    testing::write_file(readonly.entry(), "[Desktop Entry]\nExec=/x\n");
    ::chmod(readonly.entry().parent_path().c_str(), 0500);
    EXPECT_EQ(set_autostart_enabled(*readonly.c, false).error(), "Otomatik başlatma kaldırılamadı (13)");
    EXPECT_EQ(set_autostart_enabled(*readonly.c, true).error(), "Otomatik başlatma yazılamadı (13)");
    ::chmod(readonly.entry().parent_path().c_str(), 0700);
  }
}

TEST(ServiceCommands, StatusWordsAndElevatedInstallerStarts) {
  struct Case {
    std::function<void(platform::fake::ServiceManager&)> setup;
    const char* word;
  } cases[] = {
      {[](auto& m) { m.fail_connect = "systemd is not running"; }, "unknown"},
      {[](auto&) {}, "not_installed"},
      {[](auto& m) { m.installed = true; }, "stopped"},
      {[](auto& m) { m.installed = m.running = true; }, "running"},
      {[](auto& m) {
         m.installed = true;
         m.query_script = {platform::ServiceActivity::Pending};
       },
       "stopped"},
      {[](auto& m) {
         m.installed = m.running = true;
         m.fail_query = true;
       },
       "stopped"},
  };
  for (const auto& c : cases) {
    Controls k;
    c.setup(k.services);
    EXPECT_EQ(get_service_status(*k.c), c.word);
  }

  Controls k;
  EXPECT_TRUE(install_service(*k.c));
  EXPECT_TRUE(uninstall_service(*k.c));
  EXPECT_EQ(k.elevation.relaunches, (std::vector<std::pair<std::string, bool>>{{"--install-service", true},
                                                                               {"--uninstall-service", true}}));
  k.elevation.relaunch_ok = false;
  EXPECT_EQ(install_service(*k.c).error(), "yönetici onayı verilmedi");
}

TEST(ServiceCommands, TheWindowReachesThemThroughTheDispatcher) {
  Controls k;
  auto state = std::make_shared<StateRegistry>();
  state->manage(k.c);
  Runtime runtime(1, 1);
  AppHandle app{std::make_shared<testing::FakeShell>(), state, &runtime};
  auto call = [&](const std::string& name, Json args) {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    CommandReply reply([answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); });
    EXPECT_TRUE(invoke_handler(app, name, std::move(args), reply));
    auto f = answer->get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return std::make_pair(false, std::string("no answer"));
    }
    return f.get();
  };
  EXPECT_EQ(call("get_autostart_enabled", Json::object()), std::make_pair(true, std::string("false")));
  EXPECT_EQ(call("set_autostart_enabled", Json{{"enabled", true}}), std::make_pair(true, std::string("true")));
  EXPECT_TRUE(std::filesystem::exists(k.entry()));
  EXPECT_FALSE(call("set_autostart_enabled", Json{{"enabled", "yes"}}).first);
  EXPECT_EQ(call("get_service_status", Json::object()), std::make_pair(true, std::string("\"not_installed\"")));
  EXPECT_EQ(call("install_service", Json::object()), std::make_pair(true, std::string("null")));
  k.elevation.relaunch_ok = false;
  EXPECT_EQ(call("uninstall_service", Json::object()), std::make_pair(false, std::string("yönetici onayı verilmedi")));
  runtime.stop();
}

TEST(ServiceCommands, TheAdministratorPromptIsWaitedForAwayFromTheWindowsThread) {
  Controls k;
  std::promise<void> answered;
  auto prompt = answered.get_future().share();
  k.elevation.during = [prompt] { prompt.wait_for(std::chrono::seconds(10)); };
  auto state = std::make_shared<StateRegistry>();
  state->manage(k.c);
  Runtime runtime(1, 1);
  AppHandle app{std::make_shared<testing::FakeShell>(), state, &runtime};
  std::promise<std::pair<bool, std::string>> result;
  CommandReply reply([&result](bool ok, std::string text) { result.set_value({ok, std::move(text)}); });
  auto replied = result.get_future();

  EXPECT_TRUE(invoke_handler(app, "install_service", Json::object(), reply));
  // Still waiting for the prompt, yet the caller is back.
  EXPECT_EQ(replied.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  answered.set_value();
  ASSERT_EQ(replied.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(replied.get(), std::make_pair(true, std::string("null")));
  runtime.stop();
}

}  // namespace
}  // namespace quelbrin
