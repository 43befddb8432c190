// The agent executable as a user starts it: no arguments, its window on a private Xvfb,
// closed with the window manager's close request and brought back by a second launch.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "xvfb.hpp"

namespace quelbrin {
namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The agent's environment: every folder it writes to inside `home`.
std::vector<std::string> agent_env(const testing::XvfbServer& x, const testing::ScratchDir& home) {
  for (const char* sub : {"cache", "data", "config", "state", "rt", "programdata"}) {
    std::filesystem::create_directories(home / sub);
  }
  ::chmod((home / "rt").c_str(), 0700);
  // A stored relay on loopback: the agent skips discovery and never reaches outside.
  const auto settings = home / "config" / "com.quelbrin.agent";
  std::filesystem::create_directories(settings);
  std::ofstream(settings / "preferred-relay.json")
      << "{\n  \"id\": \"test\",\n  \"signaling\": \"ws://127.0.0.1:9/ws\",\n  \"host\": null,\n"
         "  \"tlsInsecure\": false\n}";
  std::vector<std::string> env = {
      "DISPLAY=" + x.display(),
      "HOME=" + home.path().string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "XDG_RUNTIME_DIR=" + (home / "rt").string(),
      "ProgramData=" + (home / "programdata").string(),
      "QUELBRIN_LOG=debug",
      "QUELBRIN_SKIP_RELAY_PICKER=1",
  };
  return env;
}

TEST(AgentWindow, StartsShowsHidesOnCloseAndComesForwardOnSecondLaunch) {
  testing::XvfbServer x{testing::kWindowScreen};
  ASSERT_FALSE(x.display().empty());
  testing::ScratchDir home;
  const auto env = agent_env(x, home);
  const auto log_file = home / "programdata" / "Quelbrin" / "agent.log";

  pid_t agent = testing::spawn_process({QUELBRIN_AGENT_EXE}, env);
  ASSERT_GT(agent, 0);
  struct Reap {
    pid_t pid;
    ~Reap() { testing::stop_process(pid); }
  } reap{agent};

  testing::XClient xc(x.display());
  ASSERT_TRUE(xc.get());
  ::Window w = 0;
  ASSERT_TRUE(testing::eventually([&] { return (w = xc.find("Quelbrin")) != 0 && xc.viewable(w); }, 90s))
      << "the window never appeared";
  EXPECT_TRUE(testing::eventually([&] { return xc.colours_in(w) >= 3; }, 60s)) << "the window stays blank";
  ASSERT_TRUE(testing::eventually([&] { return count(testing::read_file(log_file), "sayfa bağlandı") == 1; }, 60s))
      << testing::read_file(log_file);
  EXPECT_EQ(testing::read_file(home / "config" / "com.quelbrin.agent" / "device-id").size(), 9u);

  xc.request_close(w);
  EXPECT_TRUE(testing::eventually([&] { return !xc.viewable(w); }, 30s)) << "close must hide the window";
  EXPECT_FALSE(testing::wait_exit(agent, 300ms).has_value()) << "close must not end the agent";

  pid_t second = testing::spawn_process({QUELBRIN_AGENT_EXE}, env);
  ASSERT_GT(second, 0);
  EXPECT_EQ(testing::wait_exit(second, 60s), std::optional<int>(0));
  EXPECT_TRUE(testing::eventually([&] { return xc.viewable(w); }, 30s)) << "the first window must come forward";
  EXPECT_EQ(xc.find("Quelbrin"), w) << "no second window";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(testing::read_file(log_file), "sayfa bağlandı"), 1u) << "the page must not reload";
  EXPECT_FALSE(testing::wait_exit(agent, 0ms).has_value());
}

// The agent started as a user starts it, up to its page being connected.
struct RunningAgent {
  testing::XvfbServer x{testing::kWindowScreen};
  testing::ScratchDir home;
  std::vector<std::string> env;
  std::filesystem::path log_file;
  std::filesystem::path url_file;
  pid_t pid = -1;

  RunningAgent() : env(agent_env(x, home)) {
    EXPECT_TRUE(x.running()) << "no Xvfb could be started";
    log_file = home / "programdata" / "Quelbrin" / "agent.log";
    url_file = home / "rt" / "quelbrin-ui.url";
    pid = testing::spawn_process({QUELBRIN_AGENT_EXE}, env);
  }
  ~RunningAgent() { testing::stop_process(pid); }

  bool page_connected() {
    return testing::eventually([&] { return count(testing::read_file(log_file), "sayfa bağlandı") >= 1; }, 90s);
  }
  std::string token() {
    std::string text = testing::read_file(url_file);
    auto at = text.find("quelbrin_token=");
    return at == std::string::npos ? std::string() : text.substr(at + 15, 64);
  }
};

// Files under `dir` whose content holds `secret`.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& secret) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec) && testing::read_file(it->path()).find(secret) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

TEST(AgentWindow, TheBridgeTokenNeverReachesTheUsersFolders) {
  RunningAgent agent;
  ASSERT_GT(agent.pid, 0);
  ASSERT_TRUE(agent.page_connected()) << testing::read_file(agent.log_file);
  const std::string token = agent.token();
  ASSERT_EQ(token.size(), 64u) << testing::read_file(agent.url_file);
  EXPECT_EQ(testing::read_file(agent.url_file).find("?token="), std::string::npos);
  // A webview with a disk cache writes its entries some seconds after the load: look for
  // a while, and fail as soon as the token shows up anywhere.
  std::vector<std::string> found;
  auto look = [&] {
    for (const char* sub : {"cache", "data", "state", "config"}) {
      for (auto& f : files_holding(agent.home / sub, token)) found.push_back(f);
    }
    return !found.empty();
  };
  EXPECT_FALSE(testing::eventually(look, 15s)) << "the token is in " << found.front();
  EXPECT_FALSE(testing::wait_exit(agent.pid, 0ms).has_value());
}

TEST(AgentWindow, StopSignalsEndTheAgentAsTheTraysQuitDoes) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    RunningAgent agent;
    ASSERT_GT(agent.pid, 0);
    ASSERT_TRUE(agent.page_connected()) << testing::read_file(agent.log_file);
    ASSERT_TRUE(std::filesystem::exists(agent.url_file));

    // The running agent has every descriptor it may have.
    std::string limits = testing::read_file("/proc/" + std::to_string(agent.pid) + "/limits");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) << limits;
    EXPECT_EQ(m[1].str(), m[2].str()) << limits;

    ASSERT_EQ(::kill(agent.pid, sig), 0);
    auto code = testing::wait_exit(agent.pid, 30s);
    EXPECT_EQ(code, std::optional<int>(0));
    if (code) agent.pid = -1;
    EXPECT_FALSE(std::filesystem::exists(agent.url_file)) << "a stopped agent leaves no token behind";
    EXPECT_NE(testing::read_file(agent.log_file).find("alındı; Quelbrin kapanıyor"), std::string::npos);
  }
}

TEST(AgentWindow, FailedSetupEndsTheAgentWithTheFatalCode) {
  testing::XvfbServer x{testing::kWindowScreen};
  ASSERT_FALSE(x.display().empty());
  testing::ScratchDir home;
  const auto env = agent_env(x, home);
  std::filesystem::create_directories(home / "config" / "com.quelbrin.agent");
  testing::write_file(home / "config" / "com.quelbrin.agent" / "device-id", "12345\xff" "789");

  pid_t agent = testing::spawn_process({QUELBRIN_AGENT_EXE}, env);
  ASSERT_GT(agent, 0);
  auto code = testing::wait_exit(agent, 60s);
  if (!code) testing::stop_process(agent);
  EXPECT_EQ(code, std::optional<int>(101));
  std::string log = testing::read_file(home / "programdata" / "Quelbrin" / "agent.log");
  EXPECT_NE(log.find("Failed to setup app: stream did not contain valid UTF-8"), std::string::npos) << log;
  EXPECT_EQ(testing::read_file(home / "config" / "com.quelbrin.agent" / "device-id"), "12345\xff" "789");
}

// What the agent says where it was started: where it logs and which server it tries, once,
// on a terminal; into a pipe (a launcher, a service) nothing.
TEST(AgentWindow, SaysWhereItLogsAndWhichServerItTriesOnlyToATerminal) {
  testing::XvfbServer x{testing::kWindowScreen};
  ASSERT_TRUE(x.running()) << "no Xvfb could be started";
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "stderr a terminal" : "stderr a pipe");
    testing::ScratchDir home;
    const auto env = agent_env(x, home);
    const auto log_file = home / "programdata" / "Quelbrin" / "agent.log";
    int ours = -1;
    int theirs = -1;
    if (terminal) {
      ASSERT_EQ(::openpty(&ours, &theirs, nullptr, nullptr, nullptr), 0);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      ours = fds[0];
      theirs = fds[1];
    }
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
    const pid_t pid = testing::spawn_child({QUELBRIN_AGENT_EXE}, env, -1, theirs).pid;
    ::close(theirs);
    ASSERT_GT(pid, 0);
    std::string said;
    auto drain = [&] {
      char buf[4096];
      for (ssize_t n; (n = ::read(ours, buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    };
    const bool connected = testing::eventually(
        [&] { drain(); return count(testing::read_file(log_file), "sayfa bağlandı") >= 1; }, 90s);
    drain();
    testing::stop_process(pid);
    ::close(ours);
    ASSERT_TRUE(connected) << testing::read_file(log_file);
    const std::string log_line = "Quelbrin: log file " + log_file.string();
    const std::string server_line =
        "Quelbrin: server ws://127.0.0.1:9/ws (the saved relay choice), tried again until it answers";
    if (terminal) {
      EXPECT_EQ(count(said, log_line), 1u) << said;
      EXPECT_EQ(count(said, server_line), 1u) << said;
    } else {
      EXPECT_EQ(said.find("Quelbrin: "), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace quelbrin
