#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "signaling/connection.hpp"
#include "signaling/ws_transport.hpp"
#include "support/signaling_fakes.hpp"

namespace quelbrin {
namespace {

using Kind = WsEvent::Kind;
using testing::FakeConnector;
using testing::LogCapture;
using testing::SignalingRig;

const char* const kRegister = testing::kRigRegister;

class Connection : public ::testing::Test {
 protected:
  std::string run() {
    return testing::run_on(rig.rt, run_signaling_session_with(rig.app, rig.context, connector, rig.clock));
  }
  std::vector<std::string> session_calls() {
    std::vector<std::string> out;
    for (auto& c : rig.sessions->snapshot()) out.push_back(c.what + (c.hangup ? "+hangup" : ""));
    return out;
  }

  LogCapture logs{"info"};
  SignalingRig rig;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
};

TEST_F(Connection, RegistersFirstThenServesBothDirections) {
  auto& server = *connector->server;
  // A producer that reaches the manager through the slot before `register` is out.
  std::shared_ptr<SessionManager> seen;
  server.on_first_write = [&] {
    seen = rig.published();
    if (seen) seen->signal_tx.send(Json{{"type", "early"}});
  };
  server.send(Kind::Ping, "P");
  server.send(Kind::Binary, "\x01\x02");
  server.send(Kind::Pong, "x");
  server.send(Kind::Text, R"({"type":"chat_message","text":"merhaba"})");
  server.send(Kind::Close, "bakım");

  EXPECT_EQ(run(), "sunucu kapattı: bakım");
  ASSERT_TRUE(seen) << "the manager is published before register is written";
  auto written = server.written();
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[0], kRegister);
  EXPECT_EQ(written[1], R"({"type":"early"})");
  EXPECT_EQ(server.pongs, (std::vector<std::string>{"P"}));
  EXPECT_EQ(rig.shell->events_named("chat-message").size(), 1u);
  EXPECT_EQ(connector->urls, (std::vector<std::string>{"wss://relay.test/ws"}));
  EXPECT_NE(logs.take().find("signaling bağlanıyor: wss://relay.test/ws"), std::string::npos);

  // The end: sessions ended without hangups, slot emptied, the queue closed for good.
  EXPECT_EQ(session_calls(), (std::vector<std::string>{"end_all"}));
  EXPECT_EQ(rig.published(), nullptr);
  EXPECT_FALSE(seen->signal_tx.send(Json{{"type", "late"}}));
  auto registering = rig.shell->events_named("agent-status");
  ASSERT_FALSE(registering.empty());
  EXPECT_NE(registering[0].payload.find(R"("connection":"registering","detail":"Kayıt gönderildi…")"),
            std::string::npos);
}

TEST_F(Connection, EveryEndAfterPublicationCleansUp) {
  struct Case {
    std::vector<WsEvent> events;
    int fail_write_at;
    std::string want;
  };
  const std::vector<Case> cases{
      {{{Kind::Close, ""}}, -1, "sunucu kapattı: "},
      {{{Kind::End, ""}}, -1, "bağlantı kapandı"},
      {{{Kind::Error, "connection reset"}}, -1, "okuma: connection reset"},
      {{{Kind::Text, "{\"type\":"}}, -1, ""},  // dispatcher error, checked by prefix
      {{{Kind::Text, R"({"type":"registered","iceServers":7})"}}, -1, "registered: "},
      {{}, 0, "register gönderilemedi: broken pipe"},
      {{}, 1, "yazma: broken pipe"},
  };
  for (const Case& c : cases) {
    SignalingRig local;
    auto conn = std::make_shared<FakeConnector>();
    for (const WsEvent& e : c.events) conn->server->send(e.kind, e.payload);
    conn->server->fail_write_at = c.fail_write_at;
    // The second write is a queued value.
    conn->server->on_first_write = [&] {
      if (auto manager = local.published()) manager->signal_tx.send(Json{{"type", "x"}});
    };
    std::string got =
        testing::run_on(local.rt, run_signaling_session_with(local.app, local.context, conn, local.clock));
    if (c.want.empty()) {
      EXPECT_EQ(got.rfind("JSON: ", 0), 0u) << got;
    } else if (c.want == "registered: ") {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(local.published(), nullptr) << c.want;
    auto calls = local.sessions->snapshot();
    ASSERT_EQ(calls.size(), 1u) << c.want;
    EXPECT_EQ(calls[0].what, "end_all");
    EXPECT_FALSE(calls[0].hangup);
    if (c.fail_write_at == 0) {
      EXPECT_TRUE(local.shell->events_named("agent-status").empty()) << "no registering status without register";
    }
  }
}

// The loop runs on its own thread so that the test can move the clock; a loop that never
// ends on its own is ended by the server, and the test fails instead of hanging.
class KeepAlive : public Connection {
 protected:
  void start() {
    ended = std::async(std::launch::async, [this] { return run(); });
    ASSERT_TRUE(testing::eventually([&] { return rig.clock.sleepers() == 1; }));
  }
  // Moves the clock and waits until the watch sleeps again, or the connection has ended
  // (the watch then sleeps no more). The next move must wait for it: the watch reads the
  // time to size its sleep, and a move between that read and the sleep would push its
  // deadline past the moment the test then sets.
  void advance(std::chrono::milliseconds d) {
    rig.clock.advance(d);
    (void)testing::eventually([&] {
      return rig.clock.sleepers() == 1 || ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  }
  std::string end() {
    if (ended.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the connection was not given up";
      connector->server->send(Kind::Close, "test");
    }
    return ended.get();
  }
  std::future<std::string> ended;
};

TEST_F(KeepAlive, ASilentServerIsPingedAndGivenUpWhenNothingComesBack) {
  using namespace std::chrono_literals;
  auto& server = *connector->server;
  start();
  advance(15s - 1ms);
  EXPECT_EQ(server.pings_written(), 0);
  advance(1ms);
  ASSERT_TRUE(testing::eventually([&] { return server.pings_written() == 1; }));
  advance(15s - 1ms);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  rig.clock.advance(1ms);
  EXPECT_EQ(end(), "okuma: sunucu 30 sn yanıt vermedi");
  EXPECT_EQ(server.pings_written(), 1);
  EXPECT_EQ(session_calls(), (std::vector<std::string>{"end_all"}));
  EXPECT_EQ(rig.published(), nullptr);
}

TEST_F(KeepAlive, WhateverTheServerSendsKeepsItAlive) {
  using namespace std::chrono_literals;
  auto& server = *connector->server;
  // The loop takes the server's time once more when it has handled a message, and the test
  // sees the message's event before that: a slow end of the handling (held here) would be
  // seen at the moved clock. A ping behind the message is answered only after that end.
  rig.shell->on_emit = [](std::string_view name) {
    if (name == "chat-message") std::this_thread::sleep_for(200ms);
  };
  start();
  // Pinged at 15 s; a message at 29 s answers for it, the next ping follows 15 s later.
  advance(15s);
  ASSERT_TRUE(testing::eventually([&] { return server.pings_written() == 1; }));
  advance(14s);
  server.send(Kind::Text, R"({"type":"chat_message","text":"hâlâ burada"})");
  ASSERT_TRUE(testing::eventually([&] { return rig.shell->events_named("chat-message").size() == 1; }));
  server.send(Kind::Ping, "after the message");
  ASSERT_TRUE(testing::eventually([&] { return server.pongs_written() == 1; }));
  advance(1s);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the server was heard from";
  EXPECT_EQ(server.pings_written(), 1);
  advance(14s - 1ms);
  EXPECT_EQ(server.pings_written(), 1);
  advance(1ms);
  ASSERT_TRUE(testing::eventually([&] { return server.pings_written() == 2; }));
  server.send(Kind::Close, "bakım");
  EXPECT_EQ(end(), "sunucu kapattı: bakım");
}

TEST_F(KeepAlive, AnAnswerThatArrivesWhileThePingIsWrittenCounts) {
  using namespace std::chrono_literals;
  auto& server = *connector->server;
  server.answer_pings_at_once = true;
  start();
  advance(15s);
  ASSERT_TRUE(testing::eventually([&] { return server.pings_written() == 1; }));
  advance(15s);
  ASSERT_TRUE(testing::eventually([&] { return server.pings_written() == 2; }));
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "the server answered";
  server.send(Kind::Close, "bakım");
  EXPECT_EQ(end(), "sunucu kapattı: bakım");
}

TEST_F(Connection, ConnectFailureLeavesTheSlotAlone) {
  auto previous = std::make_shared<SessionManager>();
  {
    auto slot = testing::run_on(rig.rt, rig.context->manager_slot->write());
    *slot = previous;
  }
  connector->connect_error = "WebSocket: Connection refused";
  EXPECT_EQ(run(), "WebSocket: Connection refused");
  EXPECT_EQ(rig.published(), previous);
  EXPECT_TRUE(rig.sessions->snapshot().empty());
  EXPECT_TRUE(rig.shell->events.empty());
}

TEST_F(Connection, PlainUrlsOnlyForLoopbackAndNothingIsSent) {
  auto beast = make_beast_connector();
  for (const char* url : {"ws://relay.example/ws", "ws://10.0.0.1:8080/ws", "ws://[2001:db8::1]/ws"}) {
    auto r = testing::run_on(rig.rt, beast->connect(rig.rt.executor(), url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().rfind("istek: ", 0), 0u) << r.error();
  }
  for (const char* url : {"http://relay.example/ws", "relay.example", ""}) {
    auto r = testing::run_on(rig.rt, beast->connect(rig.rt.executor(), url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().rfind("istek: ", 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace quelbrin
