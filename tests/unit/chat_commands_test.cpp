#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "app/shell_glue.hpp"
#include "core/signaling_context.hpp"
#include "platform/fake/shell.hpp"
#include "session/chat_commands.hpp"
#include "session/session_manager.hpp"
#include "session/ui_commands.hpp"
#include "support/fake_shell.hpp"
#include "support/scratch.hpp"

namespace quelbrin {
namespace {

struct Outcome {
  bool ok = false;
  std::string text;
};

// The dispatcher over a registered context whose connection the test opens and closes,
// with the receiving end of the connection's queue to read what was sent.
struct ChatFixture {
  testing::ScratchDir dir;
  Runtime runtime{1, 1};
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
  AppHandle app{std::make_shared<testing::FakeShell>(), state, &runtime};
  std::shared_ptr<SignalingContext> ctx;
  std::shared_ptr<SessionManager> manager;
  std::optional<UnboundedReceiver<Json>> sent;

  ChatFixture() {
    state->manage(std::make_shared<AppState>(AppState{dir.path(), "123456789"}));
    ctx = make_signaling_context("123456789", "h", {"wss://r/ws", target_source::kFallback, {}, {}, false}, dir.path());
    register_signaling_context(app, ctx);
  }
  // The manager refers to the context that holds it, as a connection's does until it ends.
  ~ChatFixture() {
    if (auto slot = ctx->manager_slot->try_write()) **slot = nullptr;
  }
  void connect(bool with_session) {
    auto [tx, rx] = make_unbounded<Json>();
    manager = std::make_shared<SessionManager>();
    manager->context = ctx;
    manager->signal_tx = tx;
    sent.emplace(std::move(rx));
    if (with_session) (**manager->sessions.try_write())["V1"] = std::make_shared<AsyncMutex<WebRtcSession>>(WebRtcSession("V1"));
    **ctx->manager_slot->try_write() = manager;
  }
  Outcome call(const std::string& name, Json args) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto fut = done->get_future();
    CommandReply reply([done](bool ok, std::string text) { done->set_value({ok, std::move(text)}); });
    EXPECT_TRUE(invoke_handler(app, name, std::move(args), reply));
    reply = CommandReply();
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "timed out"};
    return fut.get();
  }
  // Every queued message as sent on the wire.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (sent) {
      auto m = sent->try_recv();
      if (!m) break;
      out.push_back(m->dump());
    }
    return out;
  }
};

std::string repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ChatCommands, ChatTextIsTrimmedCountedInCharactersAndSent) {
  ChatFixture f;
  f.connect(true);
  struct Case {
    std::string text;
    std::string sent;  // empty: rejected with `error`
    std::string error;
  } cases[] = {
      {"  merhaba \t", "merhaba", ""},
      {"satır 1\nsatır 2", "satır 1\nsatır 2", ""},
      {" \t\r\n\u00a0\u3000", "", chat_text::kEmpty},
      {"", "", chat_text::kEmpty},
      {repeat("a", 2000), repeat("a", 2000), ""},
      {" " + repeat("a", 2000) + " ", repeat("a", 2000), ""},
      {repeat("a", 2001), "", chat_text::kTooLong},
      {repeat("ş", 1500), repeat("ş", 1500), ""},
      {repeat("ş", 2001), "", chat_text::kTooLong},
  };
  for (const auto& c : cases) {
    Outcome o = f.call("send_chat_message", Json{{"text", c.text}});
    if (c.sent.empty()) {
      EXPECT_FALSE(o.ok) << c.text;
      EXPECT_EQ(o.text, c.error) << c.text;
      EXPECT_TRUE(f.drain().empty());
    } else {
      EXPECT_TRUE(o.ok) << o.text;
      EXPECT_EQ(o.text, "null");
      EXPECT_EQ(f.drain(), std::vector<std::string>{chat_message(c.sent).dump()});
    }
  }
  f.call("send_chat_message", Json{{"text", " hi "}});
  EXPECT_EQ(f.drain(), std::vector<std::string>{R"({"text":"hi","type":"chat_message"})"});
}

TEST(ChatCommands, ChatNeedsAConnectionAndALiveSessionAndNeverWaitsForTheMap) {
  ChatFixture f;
  // The argument check comes before the connection check.
  EXPECT_EQ(f.call("send_chat_message", Json{{"text", "   "}}).text, chat_text::kEmpty);
  EXPECT_EQ(f.call("send_chat_message", Json{{"text", "selam"}}).text, chat_text::kNoConnection);

  f.connect(false);
  EXPECT_EQ(f.call("send_chat_message", Json{{"text", "selam"}}).text, chat_text::kNoSession);

  (**f.manager->sessions.try_write())["V1"] = std::make_shared<AsyncMutex<WebRtcSession>>(WebRtcSession("V1"));
  {
    auto busy = f.manager->sessions.try_write();
    ASSERT_TRUE(busy);
    Outcome o = f.call("send_chat_message", Json{{"text", "selam"}});
    EXPECT_EQ(o.text, chat_text::kNoSession);
  }
  EXPECT_TRUE(f.drain().empty());
  EXPECT_TRUE(f.call("send_chat_message", Json{{"text", "selam"}}).ok);
  EXPECT_EQ(f.drain().size(), 1u);

  // A connection that is closing drops the message without a failure.
  f.sent.reset();
  EXPECT_TRUE(f.call("send_chat_message", Json{{"text", "selam"}}).ok);
}

TEST(ChatCommands, RatingChecksTheScoreAndSendsTheIdUnchanged) {
  ChatFixture f;
  EXPECT_EQ(f.call("send_session_rating", Json{{"sessionId", 7}, {"rating", 0}, {"comment", ""}}).text,
            chat_text::kBadRating);
  EXPECT_EQ(f.call("send_session_rating", Json{{"sessionId", 7}, {"rating", 4}, {"comment", ""}}).text,
            chat_text::kNoConnection);

  f.connect(false);  // no live session is needed
  for (int bad : {0, 6}) {
    EXPECT_EQ(f.call("send_session_rating", Json{{"sessionId", 7}, {"rating", bad}, {"comment", "x"}}).text,
              chat_text::kBadRating);
  }
  Outcome big = f.call("send_session_rating", Json{{"sessionId", 7}, {"rating", 300}, {"comment", ""}});
  EXPECT_NE(big.text.find("rating"), std::string::npos);
  EXPECT_NE(big.text, chat_text::kBadRating);
  Outcome fraction = f.call("send_session_rating", Json::parse(R"({"sessionId":1.5,"rating":3,"comment":""})"));
  EXPECT_NE(fraction.text.find("sessionId"), std::string::npos);
  EXPECT_TRUE(f.drain().empty());

  EXPECT_TRUE(f.call("send_session_rating", Json{{"sessionId", -1}, {"rating", 5}, {"comment", ""}}).ok);
  EXPECT_TRUE(f.call("send_session_rating",
                     Json::parse(R"({"sessionId":9223372036854775807,"rating":1,"comment":"  iyi\nidi  "})"))
                  .ok);
  EXPECT_EQ(f.drain(), (std::vector<std::string>{
                           R"({"comment":"","rating":5,"sessionId":-1,"type":"session_rating"})",
                           R"({"comment":"iyi\nidi","rating":1,"sessionId":9223372036854775807,"type":"session_rating"})"}));
}

TEST(ChatCommands, TicketTrimsSubjectAndDescriptionAndPassesPriorityAsGiven) {
  ChatFixture f;
  auto ticket = [](const std::string& s, const std::string& d, const std::string& p) {
    return Json{{"subject", s}, {"description", d}, {"priority", p}};
  };
  EXPECT_EQ(f.call("create_support_ticket", ticket(" \n ", "d", "low")).text, chat_text::kNoSubject);
  EXPECT_EQ(f.call("create_support_ticket", ticket("Yazıcı", "d", "low")).text, chat_text::kTicketNoConnection);

  f.connect(false);
  EXPECT_EQ(f.call("create_support_ticket", ticket("", "d", "low")).text, chat_text::kNoSubject);
  EXPECT_TRUE(f.call("create_support_ticket", ticket("  Yazıcı  ", "", "normal")).ok);
  EXPECT_TRUE(f.call("create_support_ticket", ticket("a", "  iki\nsatır ", " urgent ")).ok);
  EXPECT_TRUE(f.call("create_support_ticket", ticket("a", "b", "")).ok);
  EXPECT_EQ(f.drain(),
            (std::vector<std::string>{
                R"({"description":"","priority":"normal","subject":"Yazıcı","type":"support_ticket"})",
                R"({"description":"iki\nsatır","priority":" urgent ","subject":"a","type":"support_ticket"})",
                R"({"description":"b","priority":"","subject":"a","type":"support_ticket"})"}));
  Outcome missing = f.call("create_support_ticket", Json{{"subject", "a"}, {"description", "b"}});
  EXPECT_EQ(missing.text, missing_key_text("create_support_ticket", "priority"));
}

TEST(ChatCommands, AttentionShowsAHiddenWindowWithoutFocusAndOnlyFlagsAVisibleOne) {
  ChatFixture f;
  // No window at all: nothing to do, and still no failure.
  EXPECT_EQ(f.call("notify_chat_attention", Json::object()).text, "null");

  platform::fake::Shell shell;
  ASSERT_TRUE(shell.create_window(main_window_spec(), nullptr));
  f.state->manage(std::make_shared<WindowHost>(WindowHost{&shell}));
  shell.main->minimised = true;
  EXPECT_EQ(f.call("notify_chat_attention", Json::object()).text, "null");
  EXPECT_EQ(shell.main->take_calls(), (std::vector<std::string>{"unminimise", "show", "request_attention"}));
  EXPECT_FALSE(shell.main->focused);

  EXPECT_EQ(f.call("notify_chat_attention", Json::object()).text, "null");
  EXPECT_EQ(shell.main->take_calls(), std::vector<std::string>{"request_attention"});

  // A visibility question that fails counts as a hidden window.
  shell.main->fail_queries = true;
  f.call("notify_chat_attention", Json::object());
  EXPECT_EQ(shell.main->take_calls(), (std::vector<std::string>{"unminimise", "show", "request_attention"}));
  EXPECT_FALSE(shell.main->focused);
}

}  // namespace
}  // namespace quelbrin
