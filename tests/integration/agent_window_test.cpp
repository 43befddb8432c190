// The agent executable as a user starts it: no arguments, its window on a private Xvfb,
// closed with the window manager's close request and brought back by a second launch.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "unit/scratch.hpp"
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
std::vector<std::string> agent_env(const testing::Xvfb& x, const testing::ScratchDir& home) {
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
  testing::Xvfb x;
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
  ASSERT_TRUE(testing::wait_until([&] { return (w = xc.find("Quelbrin")) != 0 && xc.viewable(w); }, 90s))
      << "the window never appeared";
  EXPECT_TRUE(testing::wait_until([&] { return xc.colours_in(w) >= 3; }, 60s)) << "the window stays blank";
  ASSERT_TRUE(testing::wait_until([&] { return count(testing::read_file(log_file), "sayfa bağlandı") == 1; }, 60s))
      << testing::read_file(log_file);
  EXPECT_EQ(testing::read_file(home / "config" / "com.quelbrin.agent" / "device-id").size(), 9u);

  xc.request_close(w);
  EXPECT_TRUE(testing::wait_until([&] { return !xc.viewable(w); }, 30s)) << "close must hide the window";
  EXPECT_FALSE(testing::wait_exit(agent, 300ms).has_value()) << "close must not end the agent";

  pid_t second = testing::spawn_process({QUELBRIN_AGENT_EXE}, env);
  ASSERT_GT(second, 0);
  EXPECT_EQ(testing::wait_exit(second, 60s), std::optional<int>(0));
  EXPECT_TRUE(testing::wait_until([&] { return xc.viewable(w); }, 30s)) << "the first window must come forward";
  EXPECT_EQ(xc.find("Quelbrin"), w) << "no second window";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(testing::read_file(log_file), "sayfa bağlandı"), 1u) << "the page must not reload";
  EXPECT_FALSE(testing::wait_exit(agent, 0ms).has_value());
}

TEST(AgentWindow, FailedSetupEndsTheAgentWithTheFatalCode) {
  testing::Xvfb x;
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

}  // namespace
}  // namespace quelbrin
