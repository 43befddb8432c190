// A release served over HTTPS on loopback, checked, downloaded, verified and swapped in by
// the real apply script against a scratch installation with dummy executables; and the
// script alone against the faults a swap can meet, each of which must leave a runnable
// agent at the path and say what happened in the result file.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "support/eventually.hpp"
#include "platform/process.hpp"
#include "update/result_files.hpp"
#include "support/fake_shell.hpp"
#include "support/scratch.hpp"
#include "update/apply.hpp"
#include "update/apply_script.hpp"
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

TEST(SelfUpdate, ReleaseIsFetchedVerifiedSwappedAndReported) {
  TestPki pki{"IP:127.0.0.1"};
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  ::setenv("SSL_CERT_FILE", pki.ca_pem.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  testing::ScratchDir scratch;
  TempDirOverride tmpdir(scratch.path());

  const auto target = scratch / "install" / "quelbrin-agent";
  const auto marker = scratch / "started.txt";
  const auto program_data = scratch / "programdata";
  using std::filesystem::perms;
  write_executable(target, "#!/bin/sh\nexit 0\n", perms::owner_all | perms::group_read | perms::group_exec);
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
  // A folder of the test's own: the user's default one is shared with every other run on the
  // machine (two checkouts tested at once swapped each other's download in).
  const auto work = scratch / "update-work";
  deps.work_dir = [&]() -> Result<std::filesystem::path> {
    std::filesystem::create_directories(work);
    std::filesystem::permissions(work, perms::owner_all);
    return work;
  };
  deps.current_exe = [&]() -> Result<std::filesystem::path> { return target; };
  deps.pid = kGonePid;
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
  ASSERT_TRUE(testing::eventually([&] { return ::waitpid(static_cast<pid_t>(scripts[0]), &status, WNOHANG) != 0; },
                       std::chrono::seconds(120)));
  const std::string log = testing::read_file(program_data / "update.log");
  EXPECT_NE(log.find("--- bitti: ok=True ---"), std::string::npos) << log;
  EXPECT_EQ(testing::read_file(target), release);
  EXPECT_EQ(std::filesystem::status(target).permissions(), perms::owner_all | perms::group_read | perms::group_exec)
      << "the installed mode stays";
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".old"));
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".new"));
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(marker).rfind("new agent ", 0) == 0; }, std::chrono::seconds(30)))
      << "the swapped-in agent was started";
  EXPECT_TRUE(std::filesystem::exists(work)) << "the update worked in the test's folder";
  EXPECT_FALSE(std::filesystem::exists(work / "quelbrin-apply-update.sh")) << "a successful script removes itself";
  EXPECT_FALSE(std::filesystem::exists(work / update::kDownloadName)) << "and the download it put in place";

  // The restarted agent, now 0.6.0, reports the verified result once.
  update::report_pending_update_result(program_data, "123456789", "0.6.0", tx);
  update::report_pending_update_result(program_data, "123456789", "0.6.0", tx);
  std::vector<std::string> reports;
  while (auto v = rx.try_recv()) reports.push_back(json::compact(*v));
  EXPECT_EQ(reports, (std::vector<std::string>{
                         R"({"deviceId":"123456789","phase":"done","progress":100,"type":"update_status","version":"0.6.0"})"}));
  rt.stop();
}

// The apply script alone, on a scratch installation whose agents only note that they ran.
class ApplyScriptSwap : public ::testing::Test {
 public:
  void prepare() {
    std::filesystem::remove(marker);
    std::filesystem::remove_all(program_data);
    std::filesystem::remove_all(target.string() + ".new");
    write_agent(target, "old", 0);
    write_agent(download, "new", 0);
    expected_sha = *update::file_sha256_hex(download);
    testing::write_file(script, std::string(update::apply_script_text()));
  }

  void write_agent(const std::filesystem::path& p, const std::string& name, int code) {
    write_executable(p, fmt::format("#!/bin/sh\necho {} >> '{}'\nexit {}\n", name, marker.string(), code),
                     std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                         std::filesystem::perms::group_exec);
  }

  // Runs the script to its end with `env` ("NAME=value" words) added to its environment.
  void run_script(const std::vector<std::string>& env) {
    update::ApplyScriptValues values{kGonePid, download, target, "0.6.0", program_data, expected_sha};
    // Every agent here ends at once; a long window only keeps a loaded machine from making
    // a slow exit look like a start.
    values.start_window = std::chrono::seconds(120);
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (auto& word : update::apply_script_argv("/bin/sh", script, values)) argv.push_back(word);
    auto pid = platform::spawn_detached(argv);
    ASSERT_TRUE(pid) << pid.error();
    int status = 0;
    ASSERT_TRUE(testing::eventually([&] { return ::waitpid(static_cast<pid_t>(*pid), &status, WNOHANG) != 0; },
                         std::chrono::seconds(120)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  Json result() { return Json::parse(testing::read_file(program_data / update::kUpdateResultFile)); }

  testing::ScratchDir scratch;
  std::filesystem::path target = scratch / "install" / "quelbrin-agent";
  std::filesystem::path download = scratch / "work" / "download";
  std::filesystem::path script = scratch / "work" / "apply.sh";
  std::filesystem::path marker = scratch / "started.txt";
  std::filesystem::path program_data = scratch / "programdata";
  std::string expected_sha;
};

TEST_F(ApplyScriptSwap, EveryFaultLeavesARunnableAgentAndItsResult) {
  struct Case {
    const char* name;
    std::function<void(ApplyScriptSwap&)> fault;
    std::vector<std::string> env;
    const char* installed;  // the agent at the path afterwards
    const char* error;      // nullptr: ok; else the start of the failure text after "target :: "
    const char* started;    // what the marker shows
  };
  const std::string preload = std::string("LD_PRELOAD=") + QUELBRIN_FAIL_RENAME_LIB;
  const Case cases[] = {
      {"a clean swap", [](ApplyScriptSwap&) {}, {}, "new", nullptr, "new\n"},
      {"the download changed after it was verified",
       [](ApplyScriptSwap& b) { b.write_agent(b.download, "planted", 0); }, {}, "old",
       "SHA256 uyusmuyor (beklenen ", "old\n"},
      {"the copy fails",
       [](ApplyScriptSwap& b) { std::filesystem::create_directories(b.target.string() + ".new/x"); }, {}, "old",
       "kopyalanamadi: ", "old\n"},
      {"the rename fails", [](ApplyScriptSwap&) {}, {preload, "QUELBRIN_TEST_FAIL_RENAME_ONTO=@target"}, "old",
       "yerine konamadi: ", "old\n"},
      {"the target is missing", [](ApplyScriptSwap& b) { std::filesystem::remove(b.target); }, {}, "new", nullptr,
       "new\n"},
      {"the new agent does not start",
       [](ApplyScriptSwap& b) {
         b.write_agent(b.download, "broken", 3);
         b.expected_sha = *update::file_sha256_hex(b.download);
       },
       {}, "old", nullptr, "broken\nold\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    c.fault(*this);
    std::vector<std::string> env;
    for (std::string word : c.env) {
      if (auto at = word.find("@target"); at != std::string::npos) word.replace(at, 7, target.string());
      env.push_back(word);
    }
    run_script(env);

    const std::string log = testing::read_file(program_data / "update.log");
    ASSERT_TRUE(std::filesystem::exists(target)) << log;
    EXPECT_EQ(::access(target.c_str(), X_OK), 0) << log;
    EXPECT_NE(testing::read_file(target).find(std::string("echo ") + c.installed + " "), std::string::npos) << log;
    EXPECT_EQ(testing::read_file(marker), c.started) << log;
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".old")) << log;
    // Nothing reads the download once the swap is over, whichever way it went.
    EXPECT_FALSE(std::filesystem::exists(download)) << log;
    const Json r = result();
    EXPECT_EQ(r["version"], "0.6.0");
    const bool swap_failed = c.error != nullptr;
    const bool start_failed = std::string(c.name) == "the new agent does not start";
    EXPECT_EQ(r["ok"], !swap_failed && !start_failed) << log;
    if (swap_failed) {
      EXPECT_EQ(r["error"].get<std::string>().rfind(target.string() + " :: " + c.error, 0), 0u) << r.dump();
      EXPECT_NE(log.find("HATA " + target.string() + " :: " + c.error), std::string::npos) << log;
    } else if (start_failed) {
      EXPECT_EQ(r["error"], "start :: cikis kodu 3");
      EXPECT_NE(log.find("geri alindi: " + target.string()), std::string::npos) << log;
    } else {
      EXPECT_EQ(r["error"], "");
      EXPECT_NE(log.find("OK  " + target.string()), std::string::npos) << log;
    }
    EXPECT_EQ(std::filesystem::exists(script), swap_failed || start_failed) << "only a successful script removes itself";
  }
}

}  // namespace
}  // namespace quelbrin
