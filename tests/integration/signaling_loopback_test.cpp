// The real WebSocket and HTTPS clients against a loopback server with a test CA.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "signaling/connection.hpp"
#include "signaling/discovery.hpp"
#include "signaling/keep_alive.hpp"
#include "signaling/ws_transport.hpp"
#include "support/signaling_fakes.hpp"

namespace quelbrin {
namespace {

using Step = testing::LoopbackServer::Step;
using testing::LoopbackServer;
using testing::SignalingRig;
using testing::TestPki;

const char* const kRegister = testing::kRigRegister;

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    ::setenv("SSL_CERT_FILE", pki.ca_pem.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
  std::string run_session(SignalingRig& rig) {
    return testing::run_on(rig.rt, run_signaling_session(rig.app, rig.context));
  }

  TestPki pki{"IP:127.0.0.1"};
};

TEST_F(Loopback, SecureSessionRegistersServesAndEndsOnClose) {
  LoopbackServer server(&pki);
  const std::string registered = R"({"type":"registered","iceServers":[{"urls":"stun:x"}]})";
  // The pong is read while the server waits for the agent's second message.
  server.script({{Step::Kind::Text, registered},
                 {Step::Kind::WaitForText, ""},
                 {Step::Kind::Ping, "P1"},
                 {Step::Kind::Text, registered},
                 {Step::Kind::WaitForText, ""},
                 {Step::Kind::Close, "bakım"}});
  SignalingRig rig(fmt::format("wss://127.0.0.1:{}/ws?k=1", server.port()));
  // After each registration, queue a message the way the window's chat command does.
  std::thread producer([&] {
    for (std::size_t n = 1; n <= 2; ++n) {
      if (!testing::eventually([&] { return rig.shell->events_named("signaling-registered").size() >= n; })) return;
      if (auto m = rig.published()) m->signal_tx.send(Json{{"text", fmt::format("selam {}", n)}, {"type", "chat_message"}});
    }
  });
  EXPECT_EQ(run_session(rig), "sunucu kapattı: bakım");
  producer.join();
  EXPECT_EQ(server.texts(), (std::vector<std::string>{kRegister, R"({"text":"selam 1","type":"chat_message"})",
                                                      R"({"text":"selam 2","type":"chat_message"})"}));
  EXPECT_EQ(server.pongs(), (std::vector<std::string>{"P1"}));
  for (const std::string& h : server.upgrade_headers()) {
    EXPECT_NE(h, "User-Agent");
    EXPECT_NE(h, "Origin");
    EXPECT_NE(h, "Sec-WebSocket-Protocol");
  }
  EXPECT_EQ(rig.published(), nullptr);
  auto ice = rig.context->ice_config->try_read();
  ASSERT_TRUE(ice);
  EXPECT_EQ((*ice)->servers.size(), 1u);
}

TEST_F(Loopback, CertificateMustNameTheHostAndChainToATrustedRoot) {
  LoopbackServer server(&pki);
  {
    // The certificate names 127.0.0.1 only.
    SignalingRig rig(fmt::format("wss://localhost:{}/ws", server.port()));
    std::string end = run_session(rig);
    EXPECT_EQ(end.rfind("WebSocket: ", 0), 0u) << end;
    EXPECT_TRUE(rig.shell->events.empty());
  }
  {
    ::unsetenv("SSL_CERT_FILE");  // the system's roots do not know the test CA
    SignalingRig rig(fmt::format("wss://127.0.0.1:{}/ws", server.port()));
    std::string end = run_session(rig);
    EXPECT_EQ(end.rfind("WebSocket: ", 0), 0u) << end;
    EXPECT_NE(end.find("certificate"), std::string::npos) << end;
  }
  EXPECT_TRUE(server.texts().empty()) << "nothing is sent to an unverified server";
}

TEST_F(Loopback, PlainLoopbackSessionEndsWhenTheStreamDrops) {
  LoopbackServer server(nullptr);
  server.script({{Step::Kind::DropTcp, ""}});
  SignalingRig rig(fmt::format("ws://127.0.0.1:{}/ws", server.port()));
  std::string end = run_session(rig);
  EXPECT_TRUE(end == "bağlantı kapandı" || end.rfind("okuma: ", 0) == 0) << end;
  EXPECT_EQ(server.texts(), (std::vector<std::string>{kRegister}));
}

// A server that stops reading without closing: its kernel still acknowledges, so only
// the unanswered pings show that it is gone. Short timings stand in for the agent's 15 s.
TEST_F(Loopback, AServerThatStopsAnsweringIsGivenUpAndOneThatAnswersIsKept) {
  using namespace std::chrono_literals;
  for (bool answering : {false, true}) {
    SCOPED_TRACE(answering ? "answering" : "silent");
    auto server = std::make_unique<LoopbackServer>(&pki);
    if (answering) {
      // Reading while it waits for the agent's next message, Beast answers every ping.
      server->script({{Step::Kind::WaitForText, ""}, {Step::Kind::Close, "bakım"}});
    } else {
      server->script({{Step::Kind::Silence, ""}});
    }
    SignalingRig rig(fmt::format("wss://127.0.0.1:{}/ws", server->port()));
    // Generous answer time for the server that reads: a loaded machine must not make it
    // look silent.
    const KeepAliveTimings timings{50ms, answering ? 10s : 300ms};
    auto ended = boost::asio::co_spawn(
        rig.rt.executor(),
        run_signaling_session_with(rig.app, rig.context, make_beast_connector(), real_clock(), timings),
        boost::asio::use_future);
    if (answering) {
      for (int i = 0; i < 1000 && server->pings() < 3; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_GE(server->pings(), 3u);
      if (auto manager = rig.published()) manager->signal_tx.send(Json{{"text", "selam"}, {"type", "chat_message"}});
    }
    if (ended.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "the connection is still up";
      server.reset();  // ends the connection, and with it the session
    }
    const std::string end = ended.get();
    EXPECT_EQ(end, answering ? "sunucu kapattı: bakım" : "okuma: sunucu 0.35 sn yanıt vermedi");
    EXPECT_EQ(rig.published(), nullptr);
  }
}

// The connection keeps its socket to itself: the agent's end of the one TCP connection to
// `port` is found among this process's descriptors by its peer's address.
int client_socket_to(unsigned short port) {
  int found = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) == port) found = fd;
  }
  return found;
}

long socket_option(int fd, int level, int name) {
  unsigned value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return static_cast<long>(value);
}

// The socket's own watch on a peer that stopped acknowledging: set on the real socket, on
// both the plain and the TLS road, with the agent's settings and with others passed in.
TEST_F(Loopback, TheSignalingSocketCarriesTheKeepAliveAndTheUserTimeout) {
  using namespace std::chrono_literals;
  struct Case {
    bool tls;
    TcpKeepAlive settings;
  };
  for (const Case& c : {Case{false, TcpKeepAlive{21s, 7s, 4, 12345ms}}, Case{true, TcpKeepAlive{}}}) {
    SCOPED_TRACE(c.tls ? "wss" : "ws");
    LoopbackServer server(c.tls ? &pki : nullptr);
    server.script({{Step::Kind::Silence, ""}});
    SignalingRig rig;
    auto connector = c.tls ? make_beast_connector() : make_beast_connector(c.settings);
    const std::string url = fmt::format("{}://127.0.0.1:{}/ws", c.tls ? "wss" : "ws", server.port());
    auto connection = testing::run_on(rig.rt, connector->connect(rig.rt.executor(), url));
    ASSERT_TRUE(connection.ok()) << connection.error();
    const int fd = client_socket_to(server.port());
    ASSERT_GE(fd, 0) << "no socket of this process is connected to the server";
    EXPECT_EQ(socket_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.settings.idle.count());
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.settings.interval.count());
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_KEEPCNT), c.settings.probes);
    EXPECT_EQ(socket_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.settings.user_timeout.count());
  }
}

TEST_F(Loopback, DiscoveryRequestsOverHttps) {
  LoopbackServer server(&pki);
  const std::string base = fmt::format("https://127.0.0.1:{}", server.port());
  server.route("/api/discovery",
               {200, R"({"version":1,"relays":[{"id":"r1","signaling":"wss://r1/ws","discovery":")" + base +
                         R"(/probe"},{"id":"r2","signaling":"wss://r2/ws","discovery":")" + base + R"(/down"}]})"});
  server.route("/probe", {200, R"({"version":1,"relays":[{}]})"});
  server.route("/down", {503, ""});
  auto http = make_curl_discovery_http();

  auto run = run_discovery(*http, real_clock(), {base + "/missing", base + "/api/discovery"});
  ASSERT_TRUE(run) << run.error_text();
  ASSERT_EQ(run->relays.size(), 2u);
  EXPECT_EQ(run->relays[0].id, "r1");
  EXPECT_TRUE(run->relays[0].reachable);
  EXPECT_FALSE(run->relays[1].reachable);
  EXPECT_EQ(server.http_targets(), (std::vector<std::string>{"/missing", "/api/discovery", "/probe", "/down"}));
  for (const std::string& ua : server.user_agents()) EXPECT_EQ(ua, "Quelbrin-Agent/0.3");

  EXPECT_EQ(fetch_discovery(*http, real_clock(), base + "/down").error_text(), "HTTP 503");
  auto wrong_name = fetch_discovery(*http, real_clock(), fmt::format("https://localhost:{}/probe", server.port()));
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind, DiscoveryError::Kind::Request);
  for (const char* url : {"file:///etc/passwd", "gopher://127.0.0.1/", "not a url"}) {
    auto r = fetch_discovery(*http, real_clock(), url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, DiscoveryError::Kind::Request) << url;
  }
}

}  // namespace
}  // namespace quelbrin
