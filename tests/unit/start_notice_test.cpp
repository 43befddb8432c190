#include <gtest/gtest.h>

#include "app/agent_loop.hpp"
#include "app/start_notice.hpp"
#include "build_config.hpp"

namespace quelbrin {
namespace {

struct ServerCase {
  const char* name;
  std::optional<PreferredRelay> saved;
  DiscoverySources sources;
  std::string want;
};

TEST(StartNotice, ServerLineFollowsTheOrderTheTargetIsChosenIn) {
  const std::string builtin_discovery =
      std::string("https://") + std::min(std::string(build::kDiscoveryHostPrimary),
                                         std::string(build::kDiscoveryHostSecondary)) + ":8443/api/discovery";
  const ServerCase cases[] = {
      {"saved relay", PreferredRelay{"r1", "wss://r1.example/ws", "r1.example", false},
       {std::nullopt, std::string("wss://env.example/ws")},
       "Quelbrin: server wss://r1.example/ws (the saved relay choice), tried again until it answers"},
      {"saved relay without a URL", PreferredRelay{"r1", "", std::nullopt, false},
       {std::nullopt, std::string("ws://127.0.0.1:9000/ws")},
       "Quelbrin: server from relay discovery (https://127.0.0.1:9000/api/discovery and 2 more), else "
       "ws://127.0.0.1:9000/ws (QUELBRIN_SERVER), tried again until it answers"},
      {"nothing set", std::nullopt, {},
       "Quelbrin: server from relay discovery (" + builtin_discovery + " and 1 more), else " +
           default_signaling_url() + " (built in; QUELBRIN_SERVER sets another), tried again until it answers"},
      {"a saved URL with a control sequence", PreferredRelay{"r", "wss://a\x1b]0;x\x07.example/ws", std::nullopt, false},
       {}, "Quelbrin: server wss://a?]0;x?.example/ws (the saved relay choice), tried again until it answers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_notice_line(c.saved, c.sources), c.want) << c.name;
  }
}

TEST(StartNotice, LogLineNamesTheFileOrSaysThereIsNone) {
  EXPECT_EQ(log_notice_line(std::filesystem::path("/home/u/.local/state/quelbrin/agent.log"), "/unused"),
            "Quelbrin: log file /home/u/.local/state/quelbrin/agent.log");
  EXPECT_EQ(log_notice_line(std::nullopt, "/var/lib/quelbrin"),
            "Quelbrin: no log file: none could be opened in /var/lib/quelbrin");
}

}  // namespace
}  // namespace quelbrin
