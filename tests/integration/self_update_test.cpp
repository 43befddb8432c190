// A release served over HTTPS on loopback, checked, downloaded, verified and swapped in by
// the real apply script against a scratch installation with dummy executables. The service
// manager is a recording stand-in: nothing on the machine is stopped or restarted.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "update/result_files.hpp"
#include "unit/fake_shell.hpp"
#include "unit/scratch.hpp"
#include "update/apply.hpp"
#include "update/download.hpp"
#include "update/release.hpp"
#include "util/async.hpp"
#include "util/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace quelbrin {
namespace {

using testing::LoopbackServer;
using testing::TestPki;

// No process has this id, so the script's wait for the agent ends at once.
constexpr std::uint32_t kGonePid = 2147483647;

void write_executable(const std::filesystem::path& p, const std::string& text, std::filesystem::perms perms) {
  std::filesystem::create_directories(p.parent_path());
  testing::write_file(p, text);
  std::filesystem::permissions(p, perms);
}

// Points TMPDIR at a scratch folder for one test and puts the old value back after it.
class TempDirOverride {
 public:
  explicit TempDirOverride(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirOverride() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

bool wait_for(const std::function<bool()>& pred, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST(SelfUpdate, ReleaseIsFetchedVerifiedSwappedAndReported) {
  TestPki pki{"IP:127.0.0.1"};
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  ::setenv("SSL_CERT_FILE", pki.ca_pem.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  testing::ScratchDir scratch;
  TempDirOverride tmpdir(scratch.path());

  const auto target = scratch / "install" / "quelbrin-agent";
  const auto service_copy = scratch / "opt" / "quelbrin-agent";
  const auto marker = scratch / "started.txt";
  const auto calls = scratch / "systemctl.txt";
  const auto program_data = scratch / "programdata";
  using std::filesystem::perms;
  write_executable(target, "#!/bin/sh\nexit 0\n", perms::owner_all | perms::group_read | perms::group_exec);
  write_executable(service_copy, "old service copy\n", perms::owner_all);
  write_executable(scratch / "systemctl",
                   fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n"
                               "case \"$1\" in\n"
                               "  show) echo 'ExecStart={{ path={}/opt/service/quelbrin-agent ; argv[]=x --service ; }}' ;;\n"
                               "  is-active) exit 0 ;;\n"
                               "esac\n",
                               calls.string(), scratch.path().string()),
                   perms::owner_all);
  const std::string release = fmt::format("#!/bin/sh\necho \"new agent $$\" >> '{}'\n", marker.string());
  testing::write_file(scratch / "release", release);
  const std::string sha = *update::file_sha256_hex(scratch / "release");

  LoopbackServer server(&pki);
  const std::string base = fmt::format("https://127.0.0.1:{}", server.port());
  server.route("/ws/api/agent-releases/latest?platform=linux",
               {200, fmt::format(R"({{"version":"0.6.0","url":"{}/files/agent","sha256":"{}","size":{}}})", base,
                                 sha, release.size())});
  server.route("/files/agent", {200, release});

  Runtime rt{2, 2};
  auto shell = std::make_shared<testing::FakeShell>();
  AppHandle app{shell, std::make_shared<StateRegistry>(), &rt};
  std::vector<std::int64_t> scripts;
  update::UpdateDeps deps = update::UpdateDeps::system();
  deps.program_data_dir = [&] { return program_data; };
  deps.current_exe = [&]() -> Result<std::filesystem::path> { return target; };
  deps.pid = kGonePid;
  deps.systemctl = (scratch / "systemctl").string();
  deps.launch = [&scripts](const std::vector<std::string>& argv) -> Result<std::int64_t> {
    auto pid = platform::spawn_detached(argv);
    if (pid) scripts.push_back(*pid);
    return pid;
  };
  auto [tx, rx] = make_unbounded<Json>();
  UpdateRequest request{app, "123456789", "0.5.2", fmt::format("wss://127.0.0.1:{}/ws/", server.port()), tx, false};

  auto done = boost::asio::co_spawn(rt.executor(), update::check_for_update(deps, request), boost::asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  done.get();
  std::vector<std::string> phases;
  while (auto v = rx.try_recv()) phases.push_back((*v)["phase"].get<std::string>() + ":" + (*v).value("error", ""));
  EXPECT_EQ(phases.back(), "applying:") << ::testing::PrintToString(phases);
  EXPECT_EQ(shell->exit_codes, std::vector<int>{0});
  EXPECT_EQ(server.user_agents().front(), "Quelbrin-Agent/0.3");
  ASSERT_EQ(scripts.size(), 1u);

  // The script runs on its own; this process is still its parent, so it can be reaped.
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(static_cast<pid_t>(scripts[0]), &status, WNOHANG) != 0; },
                       std::chrono::seconds(120)));
  const std::string log = testing::read_file(program_data / "update.log");
  EXPECT_NE(log.find("EK HEDEF: servisin baslattigi exe farkli -> " + service_copy.string()), std::string::npos) << log;
  EXPECT_NE(log.find("--- bitti: ok=True ---"), std::string::npos) << log;
  EXPECT_EQ(testing::read_file(target), release);
  EXPECT_EQ(testing::read_file(service_copy), release);
  EXPECT_EQ(std::filesystem::status(target).permissions(), perms::owner_all | perms::group_read | perms::group_exec)
      << "the installed mode stays";
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".old"));
  EXPECT_FALSE(std::filesystem::exists(service_copy.string() + ".old"));
  EXPECT_EQ(testing::read_file(calls),
            "show --property=ExecStart QuelbrinService\nis-active --quiet QuelbrinService\nstop QuelbrinService\n"
            "start QuelbrinService\n");
  EXPECT_TRUE(wait_for([&] { return testing::read_file(marker).rfind("new agent ", 0) == 0; }, std::chrono::seconds(30)))
      << "the swapped-in agent was started";
  auto work = platform::private_runtime_dir(update::kWorkDirName);
  ASSERT_TRUE(work) << work.error();
  EXPECT_FALSE(std::filesystem::exists(*work / "quelbrin-apply-update.sh")) << "a successful script removes itself";

  // The restarted agent, now 0.6.0, reports the verified result once.
  report_pending_update_result(program_data, "123456789", "0.6.0", tx);
  report_pending_update_result(program_data, "123456789", "0.6.0", tx);
  std::vector<std::string> reports;
  while (auto v = rx.try_recv()) reports.push_back(json::compact(*v));
  EXPECT_EQ(reports, (std::vector<std::string>{
                         R"({"deviceId":"123456789","phase":"done","progress":100,"type":"update_status","version":"0.6.0"})"}));
  rt.stop();
}

}  // namespace
}  // namespace quelbrin
