#include <string>
#include <utility>
#include <vector>

#include <atomic>
#include <future>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/desktop_shell.hpp"
#include "app/shell_glue.hpp"
#include "core/services.hpp"
#include "platform/fake/shell.hpp"
#include "settings/password.hpp"
#include "signaling/dispatcher.hpp"
#include "support/signaling_fakes.hpp"

namespace quelbrin {
namespace {

using testing::FakeSessions;
using testing::LogCapture;
using testing::SignalingRig;

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() {
    auto [tx, rx] = make_unbounded<Json>();
    out.emplace(std::move(rx));
    manager = new_session_manager(rig.app, rig.context, std::move(tx));
  }

  Status dispatch(const std::string& text) {
    return testing::run_on(rig.rt, handle_signaling_message(text, rig.app, rig.context, manager, rig.clock));
  }
  // The messages queued to the server since the last call, as compact text.
  std::vector<std::string> sent() {
    std::vector<std::string> all;
    while (auto v = out->try_recv()) all.push_back(json::compact(*v));
    return all;
  }
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> payloads;
    for (auto& e : rig.shell->events_named(name)) payloads.push_back(e.payload);
    return payloads;
  }

  LogCapture logs{"debug"};
  SignalingRig rig;
  std::optional<UnboundedReceiver<Json>> out;
  std::shared_ptr<SessionManager> manager;
};

TEST_F(Dispatcher, OnlyBrokenJsonFails) {
  for (const char* text : {"{}", "[]", "7", R"({"type":5})", R"({"type":"Incoming"})", R"({"a":1,"a":2})"}) {
    EXPECT_TRUE(dispatch(text)) << text;
  }
  std::string logged = logs.take();
  EXPECT_NE(logged.find("bilinmeyen mesaj: \n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("bilinmeyen mesaj: Incoming\n"), std::string::npos) << logged;

  std::string deep_ok(128, '[');
  deep_ok += std::string(128, ']');
  EXPECT_TRUE(dispatch(deep_ok));
  for (std::string text : {std::string("not json"), std::string(R"({"type":"chat_message"} x)"),
                           std::string(129, '[') + std::string(129, ']'), std::string("")}) {
    Status s = dispatch(text);
    ASSERT_FALSE(s) << text.substr(0, 20);
    EXPECT_EQ(s.error().rfind("JSON: ", 0), 0u) << s.error();
    EXPECT_GT(s.error().size(), 6u);
  }
  EXPECT_TRUE(rig.shell->events.empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(Dispatcher, ConsentRequestsOneAtATime) {
  ASSERT_TRUE(dispatch(R"({"type":"incoming"})"));
  EXPECT_EQ(events("agent-status").size(), 1u) << "the status comes even without a viewer id";
  EXPECT_TRUE(events("consent-request").empty());

  ASSERT_TRUE(dispatch(R"({"type":"incoming","viewerId":"A","operatorName":"","extra":1})"));
  ASSERT_TRUE(dispatch(R"({"type":"incoming","viewerId":"B","operatorName":"Ali","mode":"ask"})"));
  ASSERT_TRUE(dispatch(R"({"type":"incoming","viewerId":"A","mode":"Password","password":"x"})"));
  EXPECT_EQ(events("consent-request"), (std::vector<std::string>{R"({"operatorName":"","timeoutSec":30,"viewerId":"A"})"}));
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"reason":"busy","type":"reject","viewerId":"B"})",
                                              R"({"reason":"busy","type":"reject","viewerId":"A"})"}));
  EXPECT_EQ(rig.shell->prompt_raises, 1);
  EXPECT_EQ(rig.shell->shows, 0);
  auto calls = rig.sessions->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "timeout");
  EXPECT_EQ(calls[0].viewer, "A");
  {
    auto slot = manager->pending_consent.try_lock();
    ASSERT_TRUE(slot && (*slot)->has_value());
    EXPECT_EQ((**slot)->viewer_id, "A");
    EXPECT_EQ((**slot)->operator_name, "");
  }
  auto statuses = events("agent-status");
  ASSERT_EQ(statuses.size(), 5u);
  EXPECT_NE(statuses[2].find(R"("connection":"incoming","detail":"Bağlantı isteği — onay bekleniyor")"),
            std::string::npos)
      << statuses[2];

  // Another manager of a later connection: a non-string operator name gives the default.
  auto [tx, rx] = make_unbounded<Json>();
  manager = new_session_manager(rig.app, rig.context, std::move(tx));
  ASSERT_TRUE(dispatch(R"({"type":"incoming","viewerId":"C","operatorName":7,"mode":5})"));
  EXPECT_EQ(events("consent-request").back(), R"({"operatorName":"Destek","timeoutSec":30,"viewerId":"C"})");
}

TEST_F(Dispatcher, TheIncomingStatusKeepsTheRunningSessionsListed) {
  {
    auto names = manager->operator_names.try_write();
    (**names)["live"] = "Ali";
  }
  // Someone else's guess, refused at once: the window must not take the session for ended.
  ASSERT_TRUE(dispatch(R"({"type":"incoming","viewerId":"guess","mode":"password","password":"x"})"));
  auto statuses = events("agent-status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_NE(statuses[0].find(R"("connection":"incoming","detail":"Bağlantı isteği — onay bekleniyor")"),
            std::string::npos)
      << statuses[0];
  EXPECT_NE(statuses[0].find(R"("sessions":[{"viewerId":"live","operatorName":"Ali"}])"), std::string::npos)
      << statuses[0];
}

TEST_F(Dispatcher, TheConsentPromptFocusesAHiddenWindowAlsoDuringASession) {
  platform::fake::Shell windows;
  ASSERT_TRUE(windows.create_window(main_window_spec(), on_window_event_handler).ok());
  rig.app.state->manage(std::make_shared<WindowHost>(WindowHost{&windows}));
  rig.app.shell = std::make_shared<DesktopAppShell>(windows, rig.app.state, &rig.rt);
  register_signaling_context(rig.app, rig.context);
  **rig.context->manager_slot->try_write() = manager;
  {
    auto map = manager->sessions.try_write();
    (**map)["live"] = std::make_shared<AsyncMutex<WebRtcSession>>();
  }
  ASSERT_TRUE(dispatch(R"({"type":"incoming","viewerId":"A","mode":"ask"})"));
  EXPECT_EQ(windows.main->take_calls(), (std::vector<std::string>{"show", "unminimise", "focus"}));

  // Already on the screen, it keeps the focus where the user has it.
  auto [tx, rx] = make_unbounded<Json>();
  manager = new_session_manager(rig.app, rig.context, std::move(tx));
  ASSERT_TRUE(dispatch(R"({"type":"incoming","viewerId":"B","mode":"ask"})"));
  EXPECT_EQ(windows.main->take_calls(), (std::vector<std::string>{"show", "unminimise"}));
  rig.app.shell = rig.shell;
  // As the connection does at its end: the slot would otherwise keep its manager alive.
  **rig.context->manager_slot->try_write() = nullptr;
}

TEST_F(Dispatcher, UnattendedPasswordMode) {
  const std::string req = R"({"type":"incoming","mode":"password","operatorName":"Op","viewerId":)";
  ASSERT_TRUE(dispatch(req + R"("V1","passwordAttempt":"whatever"})"));
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"reason":"no_password","type":"reject","viewerId":"V1"})"}));

  ASSERT_TRUE(set_unattended_password(rig.config.path(), Json{{"password", "sesame"}}));
  // passwordAttempt, when present at all, wins over password, even when it is no string.
  ASSERT_TRUE(dispatch(req + R"("V1","passwordAttempt":5,"password":"sesame"})"));
  ASSERT_TRUE(dispatch(req + R"("V1","password":"wrong"})"));
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"reason":"bad_password","type":"reject","viewerId":"V1"})",
                                              R"({"reason":"bad_password","type":"reject","viewerId":"V1"})"}));
  EXPECT_NE(logs.take().find("parola ret: V1 (bad_password)"), std::string::npos);

  ASSERT_TRUE(dispatch(req + R"("V2","password":"sesame"})"));
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"type":"accept","viewerId":"V2"})"}));
  {
    auto names = manager->operator_names.try_read();
    ASSERT_TRUE(names);
    EXPECT_EQ((*names)->at("V2"), "Op");
  }
  auto calls = rig.sessions->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what + calls[0].viewer, "offerV2");
  EXPECT_TRUE(events("consent-request").empty());
  EXPECT_EQ(rig.shell->shows, 0);
  EXPECT_EQ(rig.shell->prompt_raises, 0);
}

TEST_F(Dispatcher, SignalAndHangupRouting) {
  ASSERT_TRUE(dispatch(R"({"type":"signal","data":{"sdp":1}})"));
  ASSERT_TRUE(dispatch(R"({"type":"signal","from":"","data":1})"));
  ASSERT_TRUE(dispatch(R"({"type":"signal","from":"V","data":{"ice":{"c":"x"}}})"));
  ASSERT_TRUE(dispatch(R"({"type":"signal","from":"V"})"));
  ASSERT_TRUE(dispatch(R"({"type":"hangup","from":""})"));
  ASSERT_TRUE(dispatch(R"({"type":"hangup","from":"nobody"})"));
  auto calls = rig.sessions->snapshot();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].what + calls[0].viewer, "signalV");
  EXPECT_EQ(calls[0].data, (Json{{"ice", {{"c", "x"}}}}));
  EXPECT_TRUE(calls[1].data.is_null());
  EXPECT_EQ(calls[2].what + calls[2].viewer, "hung_upnobody");
  EXPECT_TRUE(sent().empty()) << "no hangup goes back to the server";
}

TEST_F(Dispatcher, WindowEventsGetTheWholeObject) {
  struct Case {
    const char* frame;
    const char* event;  // nullptr: none
    int shows;
  };
  const Case cases[] = {
      {R"({"type":"chat_message","text":"hi","x":[1]})", "chat-message", 0},
      {R"({"type":"chat_history","items":[]})", "chat-history", 0},
      {R"({"type":"session_recorded","id":4})", "session-recorded", 0},
      {R"({"type":"session_rating_ack"})", "session-rating-ack", 0},
      {R"({"type":"membership_update","bound":"yes","membershipName":"Gold"})", "membership-update", 0},
      {R"({"type":"support_ticket_ack","ticketNo":"T-9"})", "support-ticket-ack", 1},
      {R"({"type":"bind_code","code":"X1"})", "bind-code", 1},
      {R"({"type":"bind_code","code":""})", nullptr, 0},
      {R"({"type":"error","code":"rate_limited","message":"m"})", "support-ticket-error", 0},
      {R"({"type":"error","code":"other"})", nullptr, 0},
      {R"({"type":"error"})", nullptr, 0},
  };
  for (const Case& c : cases) {
    rig.shell->events.clear();
    rig.shell->shows = 0;
    ASSERT_TRUE(dispatch(c.frame)) << c.frame;
    if (c.event) {
      ASSERT_EQ(rig.shell->events.size(), 1u) << c.frame;
      EXPECT_EQ(rig.shell->events[0].name, c.event);
      EXPECT_EQ(Json::parse(rig.shell->events[0].payload), Json::parse(c.frame));
    } else {
      EXPECT_TRUE(rig.shell->events.empty()) << c.frame;
    }
    EXPECT_EQ(rig.shell->shows, c.shows) << c.frame;
  }
  std::string logged = logs.take();
  for (const char* line : {"üyelik durumu: bound=false name=Gold", "destek talebi olusturuldu: T-9",
                           "bind_code kodsuz geldi, yok sayıldı",
                           R"(sunucu hatası: rate_limited — {"type":"error","code":"rate_limited","message":"m"})",
                           "sunucu hatası: other — ", "sunucu hatası: unknown — "}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  }
}

// What the password check reads the time from, and whether that runs on `strand`.
class StrandProbeClock final : public Clock {
 public:
  explicit StrandProbeClock(boost::asio::strand<boost::asio::any_io_executor>& s) : strand_(s) {}
  SteadyTime steady_now() const override {
    if (strand_.running_in_this_thread()) on_strand = true;
    return inner.steady_now();
  }
  SystemTime system_now() const override { return inner.system_now(); }
  boost::asio::awaitable<void> sleep(Duration d) override { return inner.sleep(d); }
  void sleep_blocking(Duration d) override { inner.sleep_blocking(d); }
  mutable std::atomic<bool> on_strand{false};
  ManualClock inner;

 private:
  boost::asio::strand<boost::asio::any_io_executor>& strand_;
};

// The connection runs the dispatcher on a strand of its own: the password check (scrypt,
// the password file) and the window raise (a wait for the GTK thread) run elsewhere.
TEST_F(Dispatcher, BlockingWorkRunsOffTheConnectionsStrand) {
  auto strand = boost::asio::make_strand(rig.rt.executor());
  StrandProbeClock clock(strand);
  std::atomic<int> raised_on_strand{0};
  rig.shell->on_show = [&] {
    if (strand.running_in_this_thread()) ++raised_on_strand;
  };
  ASSERT_TRUE(set_unattended_password(rig.config.path(), Json{{"password", "sesame"}}));
  for (const char* frame : {R"({"type":"incoming","viewerId":"V1","mode":"password","password":"wrong"})",
                            R"({"type":"incoming","viewerId":"V2"})", R"({"type":"bind_code","code":"X1"})",
                            R"({"type":"support_ticket_ack","ticketNo":"T-9"})"}) {
    auto fut = boost::asio::co_spawn(
        strand, handle_signaling_message(frame, rig.app, rig.context, manager, clock), boost::asio::use_future);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << frame;
    EXPECT_TRUE(fut.get()) << frame;
  }
  EXPECT_EQ(sent().front(), R"({"reason":"bad_password","type":"reject","viewerId":"V1"})");
  EXPECT_FALSE(clock.on_strand.load()) << "the password check ran on the connection's strand";
  EXPECT_EQ(rig.shell->shows, 2);
  EXPECT_EQ(rig.shell->prompt_raises, 1);
  EXPECT_EQ(raised_on_strand.load(), 0) << "the window raise ran on the connection's strand";
  rig.shell->on_show = nullptr;
}

// Name lookups and service polls that never answer hold only their kinds' share of the
// blocking pool: an unattended password is still checked and the consent prompt raised.
TEST(DispatcherBlockingPool, PasswordCheckAndConsentRaiseRunWhileLookupsAndPollsHang) {
  SignalingRig rig("wss://relay.test/ws", 8);
  auto channel = make_unbounded<Json>();
  auto manager = new_session_manager(rig.app, rig.context, std::move(channel.first));
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  for (int i = 0; i < 16; ++i) {
    rig.rt.post_blocking(BlockingKind::NameLookup, [answered] { answered.wait(); });
    rig.rt.post_blocking(BlockingKind::System, [answered] { answered.wait(); });
  }
  bool released = false;
  auto release = [&] {
    if (!std::exchange(released, true)) answer.set_value();
  };
  std::vector<bool> ended;
  for (const char* frame : {R"({"type":"incoming","viewerId":"V1","mode":"password","password":"x"})",
                            R"({"type":"incoming","viewerId":"V2"})"}) {
    auto fut = boost::asio::co_spawn(rig.rt.executor(),
                                     handle_signaling_message(frame, rig.app, rig.context, manager, rig.clock),
                                     boost::asio::use_future);
    ended.push_back(fut.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    if (!ended.back()) release();
    fut.wait();
  }
  release();
  EXPECT_EQ(ended, (std::vector<bool>{true, true})) << "the check or the raise waited for the hung jobs";
  auto reject = channel.second.try_recv();
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(json::compact(*reject), R"({"reason":"no_password","type":"reject","viewerId":"V1"})");
  EXPECT_EQ(rig.shell->prompt_raises, 1);
}

TEST_F(Dispatcher, UpdateOffersAreCheckedThenAppliedAtOnce) {
  ASSERT_TRUE(dispatch(R"({"type":"update","version":"0.6.0","url":"https://u/x","sha256":"ab","size":-1,"force":"true"})"));
  ASSERT_TRUE(dispatch(R"({"type":"update","version":"0.6.1","url":"https://u/y","sha256":"cd","size":1.5,"force":true})"));
  ASSERT_TRUE(dispatch(R"({"type":"update","version":"0.6.2","url":"https://u/z","sha256":"ef","size":18446744073709551615})"));
  ASSERT_TRUE(dispatch(R"({"type":"update","version":"0.6.3","url":"https://u/z","sha256":""})"));
  ASSERT_TRUE(dispatch(R"({"type":"update","version":7,"url":"https://u/z","sha256":"ef"})"));
  ASSERT_TRUE(testing::eventually([&] { return rig.updates->snapshot().size() == 3; }));
  auto calls = rig.updates->snapshot();
  std::sort(calls.begin(), calls.end(), [](auto& a, auto& b) { return a.offer.version < b.offer.version; });
  EXPECT_FALSE(calls[0].offer.size);
  EXPECT_FALSE(calls[0].offer.force);
  EXPECT_FALSE(calls[1].offer.size);
  EXPECT_TRUE(calls[1].offer.force);
  EXPECT_EQ(calls[2].offer.size, std::optional<std::uint64_t>(18446744073709551615ull));
  for (auto& c : calls) {
    EXPECT_EQ(c.what, "apply");
    EXPECT_EQ(c.request.device_id, "123456789");
    EXPECT_TRUE(c.request.tls_insecure);
    EXPECT_EQ(c.at, rig.clock.steady_now()) << "no delay before an offered update";
  }
  std::string logged = logs.take();
  auto first = logged.find("geçersiz update mesajı");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(logged.find("geçersiz update mesajı", first + 1), std::string::npos);
}

TEST_F(Dispatcher, AnUpdateWhoseVersionIsNoPlainVersionTextIsRefused) {
  struct Case {
    std::string version;  // as JSON text
    bool applied;
  };
  const Case cases[] = {
      {R"("0.6.0-rc.1+build.7")", true},
      {"\"" + std::string(64, '7') + "\"", true},
      {"\"" + std::string(65, '7') + "\"", false},
      {R"("0.6.0 beta")", false},
      {R"("0.6.0\n")", false},
      {R"("0.6.0';x")", false},
      {R"("../0.6.0")", false},
      {R"("0.6.0\u0000")", false},
      {R"("s\u00fcr\u00fcm")", false},
  };
  std::size_t applied = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_TRUE(dispatch(R"({"type":"update","url":"https://u/x","sha256":"ab","version":)" + c.version + "}"));
    const std::string logged = logs.take();
    if (c.applied) {
      ++applied;
      EXPECT_EQ(logged.find("update reddedildi"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find("WARN  quelbrin_agent_lib::signaling] update reddedildi: geçersiz sürüm metni ("),
                std::string::npos)
          << logged;
    }
    ASSERT_TRUE(testing::eventually([&] { return rig.updates->snapshot().size() == applied; }));
  }
  EXPECT_EQ(rig.updates->snapshot().size(), 2u);
}

}  // namespace
}  // namespace quelbrin
