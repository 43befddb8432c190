#include "core/ui_command.hpp"
#include "util/thread.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace quelbrin {
namespace {

struct Outcomes {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> seen;
  CommandReply::Sink sink() {
    return [this](bool ok, std::string text) {
      std::lock_guard lk(mu);
      seen.emplace_back(ok, std::move(text));
    };
  }
};

TEST(CommandReply, FirstAnswerWinsAcrossCopies) {
  Outcomes out;
  {
    CommandReply reply(out.sink());
    CommandReply copy = reply;
    EXPECT_TRUE(copy.resolve(Json{{"b", 2}, {"a", 1}}));
    EXPECT_FALSE(reply.reject("late"));
    EXPECT_FALSE(reply.resolve(Json(3)));
    EXPECT_TRUE(reply.answered());
  }
  ASSERT_EQ(out.seen.size(), 1u);
  EXPECT_TRUE(out.seen[0].first);
  EXPECT_EQ(out.seen[0].second, "{\"a\":1,\"b\":2}");
}

TEST(CommandReply, KeepsTheDeclaredKeyOrderOfRecords) {
  Outcomes out;
  OrderedJson record;
  record["deviceId"] = "1";
  record["connection"] = "online";
  CommandReply(out.sink()).resolve(record);
  ASSERT_EQ(out.seen.size(), 1u);
  EXPECT_EQ(out.seen[0].second, "{\"deviceId\":\"1\",\"connection\":\"online\"}");
}

TEST(CommandReply, DroppedUnansweredIsRejectedOnce) {
  Outcomes out;
  {
    CommandReply reply(out.sink());
    CommandReply copy = reply;
  }
  ASSERT_EQ(out.seen.size(), 1u);
  EXPECT_FALSE(out.seen[0].first);
  EXPECT_EQ(out.seen[0].second, kUnansweredText);

  EXPECT_FALSE(CommandReply().resolve(Json()));
}

TEST(CommandReply, RacingAnswersFromThreadsSettleOnce) {
  for (int round = 0; round < 50; ++round) {
    Outcomes out;
    {
      CommandReply reply(out.sink());
      std::vector<Thread> threads;
      for (int t = 0; t < 4; ++t) {
        auto th = spawn_thread("answer", [reply, t] {
          if (t % 2) reply.reject("no");
          else reply.resolve(Json(t));
        });
        ASSERT_TRUE(th.ok());
        threads.push_back(std::move(*th));
      }
      for (auto& th : threads) th.join();
    }
    ASSERT_EQ(out.seen.size(), 1u) << "round " << round;
  }
}

TEST(CommandReply, ResultThatIsNotJsonBecomesARejection) {
  for (std::string bad : {"", "{", "{\"a\":1} x", "\"\xc3\"", "undefined"}) {
    Outcomes out;
    CommandReply(out.sink()).resolve_serialized(bad);
    ASSERT_EQ(out.seen.size(), 1u);
    EXPECT_FALSE(out.seen[0].first) << bad;
    EXPECT_EQ(out.seen[0].second, kBadResultText);
  }
}

TEST(ShellTexts, NameTheCommandAndTheKey) {
  EXPECT_NE(unknown_command_text("get_agent_statuS").find("get_agent_statuS"), std::string::npos);
  auto missing = missing_key_text("set_custom_bitrate", "kbps");
  EXPECT_NE(missing.find("set_custom_bitrate"), std::string::npos);
  EXPECT_NE(missing.find("kbps"), std::string::npos);
  auto invalid = invalid_args_text("set_custom_bitrate", "kbps", "not an integer");
  EXPECT_NE(invalid.find("not an integer"), std::string::npos);
  EXPECT_NE(missing_state_text("respond_consent", "state").find("state"), std::string::npos);
}

}  // namespace
}  // namespace quelbrin
