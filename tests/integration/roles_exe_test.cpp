// The real executable in its one-shot roles, as a user would start it from a terminal.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

class AgentExe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quelbrin-exe-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  int run(const std::string& args) {
    std::string cmd = "env -u INVOCATION_ID ProgramData='" + dir_.string() + "' '" + QUELBRIN_AGENT_EXE + "' " +
                      args + " 2>'" + (dir_ / "stderr").string() + "'";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(AgentExe, ServiceStartedByHandLogsTheDispatcherErrorAndExitsZero) {
  EXPECT_EQ(run("--service"), 0);
  std::string log = read(dir_ / "Quelbrin" / "agent-service.log");
  EXPECT_NE(log.find(" ERROR quelbrin_agent_lib::service] service_dispatcher başlatılamadı: "), std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(AgentExe, InstallerActionsWriteNoLogFile) {
  // As root on a machine run by systemd the real executable would really install a service.
  if (::geteuid() == 0 && std::filesystem::exists("/run/systemd/system")) {
    GTEST_SKIP() << "would change this machine's services";
  }
  run("--install-service");
  run("--uninstall-service");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Quelbrin"));
}

}  // namespace
