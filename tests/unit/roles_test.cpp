#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/roles.hpp"
#include "platform/fake/system.hpp"

namespace quelbrin {
namespace {

TEST(Roles, FirstArgumentExactly) {
  struct Case {
    std::vector<std::string> args;
    ProcessRole role;
  };
  const std::vector<Case> cases = {
      {{"agent"}, ProcessRole::Desktop},
      {{"agent", "--server"}, ProcessRole::SecureWorker},
      {{"agent", "--secure-worker", "--fps", "30"}, ProcessRole::SecureWorker},
      {{"agent", "--service"}, ProcessRole::Service},
      {{"agent", "--install-service"}, ProcessRole::InstallService},
      {{"agent", "--uninstall-service"}, ProcessRole::UninstallService},
      {{"agent", "--no-elevate"}, ProcessRole::DesktopNoElevate},
      {{"agent", "--SERVER"}, ProcessRole::Desktop},
      {{"agent", "-server"}, ProcessRole::Desktop},
      {{"agent", "--server=1"}, ProcessRole::Desktop},
      {{"agent", "--service "}, ProcessRole::Desktop},
      {{"agent", "x", "--no-elevate"}, ProcessRole::Desktop},
      {{"agent", ""}, ProcessRole::Desktop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_role(c.args), c.role) << (c.args.size() > 1 ? c.args[1] : "<none>");
  }
}

class RunRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quelbrin-roles-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ::setenv("ProgramData", dir_.c_str(), 1);
    entries_.secure_worker = [this](const std::vector<std::string>&) {
      calls_.push_back("worker");
      return 7;
    };
    entries_.service_main = [this] { calls_.push_back("service_main"); };
    entries_.install_service = [this] {
      calls_.push_back("install");
      return 0;
    };
    entries_.remove_service = [this] {
      calls_.push_back("remove");
      return 1;
    };
    entries_.desktop_shell = [this](const std::vector<std::string>&) {
      calls_.push_back("shell");
      return 0;
    };
    entries_.install_crash_filter = [this] { calls_.push_back("crash_filter"); };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  int run_with(std::vector<std::string> args) {
    RoleDeps deps{elevation_, dispatcher_, entries_};
    return run(args, deps);
  }
  std::string log_text(const char* file) {
    std::ifstream in(dir_ / "Quelbrin" / file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  platform::fake::Elevation elevation_;
  platform::fake::ServiceDispatcher dispatcher_;
  RoleEntries entries_;
  std::vector<std::string> calls_;
};

TEST_F(RunRoles, NotElevatedRelaunchesAndWritesNoLog) {
  elevation_.elevated = false;
  EXPECT_EQ(run_with({"agent"}), 0);
  ASSERT_EQ(elevation_.relaunches.size(), 1u);
  EXPECT_EQ(elevation_.relaunches[0], std::make_pair(std::string(), false));
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Quelbrin" / "agent.log"));
}

TEST_F(RunRoles, RefusedRelaunchExitsOne) {
  elevation_.elevated = false;
  elevation_.relaunch_ok = false;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_with({"agent", "x", "--no-elevate"}), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Quelbrin yönetici izni olmadan mouse kontrolü güvenilir çalışmaz.\nUAC: yönetici onayı verilmedi\n");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunRoles, NoElevateSkipsTheCheckAndStartsInOrder) {
  elevation_.elevated = false;
  EXPECT_EQ(run_with({"agent", "--no-elevate"}), 0);
  EXPECT_TRUE(elevation_.relaunches.empty());
  EXPECT_EQ(calls_, (std::vector<std::string>{"crash_filter", "shell"}));
  std::string log = log_text("agent.log");
  EXPECT_NE(log.find("INFO  quelbrin_agent_lib] Quelbrin v0.5.2 basliyor (pid " + std::to_string(::getpid()) + ")\n"),
            std::string::npos)
      << log;
}

TEST_F(RunRoles, ElevatedStartRunsTheShellWithoutRelaunch) {
  EXPECT_EQ(run_with({"agent"}), 0);
  EXPECT_TRUE(elevation_.relaunches.empty());
  EXPECT_EQ(calls_.back(), "shell");
}

TEST_F(RunRoles, ServiceByHandLogsOneErrorAndExitsZero) {
  EXPECT_EQ(run_with({"agent", "--service"}), 0);
  EXPECT_TRUE(calls_.empty());
  std::string log = log_text("agent-service.log");
  EXPECT_NE(log.find("ERROR quelbrin_agent_lib::service] service_dispatcher başlatılamadı: "), std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(RunRoles, ServiceUnderTheManagerRunsItsMain) {
  dispatcher_.started_by_manager = true;
  EXPECT_EQ(run_with({"agent", "--service"}), 0);
  EXPECT_EQ(dispatcher_.runs, (std::vector<std::string>{"QuelbrinService"}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"service_main"}));
}

TEST_F(RunRoles, InstallerActionsReturnTheirCodeWithoutLogging) {
  EXPECT_EQ(run_with({"agent", "--install-service"}), 0);
  EXPECT_EQ(run_with({"agent", "--uninstall-service"}), 1);
  EXPECT_EQ(run_with({"agent", "--server", "--fps", "30"}), 7);
  EXPECT_EQ(calls_, (std::vector<std::string>{"install", "remove", "worker"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Quelbrin"));
}

}  // namespace
}  // namespace quelbrin
