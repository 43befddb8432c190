// The page bridge over real loopback sockets, spoken to by hand so that every header is
// under the test's control.
#include "app/page_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace quelbrin {
namespace {

struct HttpAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends `request` as it is and reads until the bridge closes the connection.
HttpAnswer exchange(std::uint16_t port, const std::string& request) {
  HttpAnswer a;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  std::size_t end = std::string::npos;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    end = raw.find("\r\n\r\n");
    // A switched connection stays open: its head is all there is to read.
    if (end != std::string::npos && raw.compare(0, 12, "HTTP/1.1 101") == 0) break;
  }
  ::close(fd);
  end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) a.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  a.body = raw.substr(end + 4);
  return a;
}

// Just enough of a WebSocket client for the bridge: masked text frames out, unmasked
// frames in (payloads under 64 KiB).
class MiniSocket {
 public:
  MiniSocket(std::uint16_t port, const std::string& upgrade_request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    handshake(upgrade_request);
  }
  // Over a connection made earlier, which sends its request only now.
  MiniSocket(int connected_fd, const std::string& upgrade_request) : fd_(connected_fd) { handshake(upgrade_request); }
  ~MiniSocket() { ::close(fd_); }
  bool open() const { return open_; }
  void send_text(const std::string& text) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      f.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(text.size() >> 8));
      f.push_back(static_cast<char>(text.size() & 0xff));
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL);
  }
  // The next text frame; nothing on close or timeout.
  std::optional<std::string> next_text() {
    for (;;) {
      while (in_.size() < 2 && fill()) {
      }
      if (in_.size() < 2) return std::nullopt;
      auto op = static_cast<unsigned char>(in_[0]) & 0x0f;
      std::size_t len = static_cast<unsigned char>(in_[1]) & 0x7f;
      std::size_t head = 2;
      if (len == 126) {
        while (in_.size() < 4 && fill()) {
        }
        if (in_.size() < 4) return std::nullopt;
        len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
        head = 4;
      }
      while (in_.size() < head + len && fill()) {
      }
      if (in_.size() < head + len) return std::nullopt;
      std::string payload = in_.substr(head, len);
      in_.erase(0, head + len);
      if (op == 0x8) return std::nullopt;
      if (op == 0x1) return payload;
    }
  }

 private:
  void handshake(const std::string& upgrade_request) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd_, upgrade_request.data(), upgrade_request.size(), MSG_NOSIGNAL);
    while (in_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    open_ = in_.compare(0, 12, "HTTP/1.1 101") == 0;
    in_.erase(0, end + 4);
  }
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool open_ = false;
  std::string in_;
};

// A connection that sends nothing.
int connect_idle(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the bridge has closed the connection, waiting for that at most `bound`.
bool closed_within(int fd, std::chrono::milliseconds bound) {
  timeval tv{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  auto n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool still_open(int fd) {
  char byte;
  auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Lines that a throttle of the bridge's period may have let through since `began`, beyond
// the first.
std::size_t lines_allowed_since(std::chrono::steady_clock::time_point began) {
  return static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / std::chrono::seconds(10));
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { start_with(PageBridgeOptions{}); }
  void start_with(PageBridgeOptions o) {
    bridge_.reset();
    log::uninstall_for_tests();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    if (!log_path_.empty()) ::unlink(log_path_.c_str());
    char dir_template[] = "/tmp/page-bridge-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    char log_template[] = "/tmp/page-bridge-log-XXXXXX";
    log_fd_ = ::mkstemp(log_template);
    log_path_ = log_template;
    log::install(std::make_unique<log::Logger>(log_fd_, log::Filter::parse("trace"), false, real_clock()));
    o.url_file = url_file();
    auto b = PageBridge::start(
        [this](const std::string& name, Json args, CommandReply reply) {
          ++calls_;
          if (name == "echo") {
            reply.resolve(args);
          } else if (name == "hold") {
            std::lock_guard lk(held_mu_);
            held_.push_back(reply);
          } else {
            return false;
          }
          return true;
        },
        o);
    ASSERT_TRUE(b.ok()) << b.error();
    bridge_ = std::move(*b);
    token_ = bridge_->token();
    cookie_ = "Cookie: quelbrin_token=" + token_ + "\r\n";
    host_ = "127.0.0.1:" + std::to_string(bridge_->port());
  }
  void TearDown() override {
    bridge_.reset();
    log::uninstall_for_tests();
    ::unlink(log_path_.c_str());
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path url_file() const { return dir_ / "quelbrin-ui.url"; }
  std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "Connection: close\r\n\r\n";
  }
  std::string upgrade(const std::string& target, const std::string& extra) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host_ +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extra + "\r\n";
  }
  std::string log_text() const {
    std::ifstream in(log_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
  int log_fd_ = -1;
  std::string log_path_;
  std::unique_ptr<PageBridge> bridge_;
  std::string token_;
  std::string cookie_;  // the request header that lets a request in
  std::string host_;
  std::atomic<int> calls_{0};
  // Waits until the handler holds `n` calls.
  bool wait_held(std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lk(held_mu_);
        if (held_.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::mutex held_mu_;
  std::vector<CommandReply> held_;
};

TEST_F(PageBridgeTest, TheCookieServesEveryFileAndNoAnswerSetsOne) {
  EXPECT_EQ(bridge_->url(), "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/");
  auto page = exchange(bridge_->port(), get("/", cookie_));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html");
  EXPECT_EQ(page.header("content-security-policy"),
            "default-src 'self'; img-src 'self' data:; connect-src 'self' ws: wss: https:; "
            "style-src 'self' 'unsafe-inline'");
  EXPECT_TRUE(page.header("set-cookie").empty());
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  auto script = exchange(bridge_->port(), get("/main.js", cookie_));
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "text/javascript");
  EXPECT_TRUE(script.header("content-security-policy").empty());
  EXPECT_NE(script.body.find("window.quelbrin"), std::string::npos);

  auto other = exchange(bridge_->port(), get("/settings", cookie_ + "Origin: " + bridge_->origin() + "\r\n"));
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.header("content-type"), "text/html");
  EXPECT_EQ(other.body, page.body);

  auto logo = exchange(bridge_->port(), get("/quel-brin.png", cookie_));
  EXPECT_EQ(logo.header("content-type"), "image/png");

  // A token in a URL is what a browser's cache keeps: it grants nothing and gets no cookie.
  auto by_query = exchange(bridge_->port(), get("/?token=" + token_));
  EXPECT_EQ(by_query.status, 403);
  EXPECT_TRUE(by_query.header("set-cookie").empty());
}

TEST_F(PageBridgeTest, RefusesForeignOrTokenlessRequestsBeforeAnythingRuns) {
  const std::string q = "/";
  const std::string ws = "/ws";
  const std::string own = "Origin: " + bridge_->origin() + "\r\n" + cookie_;
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"no token", get("/")},
      {"no token for the script", get("/main.js")},
      {"wrong token", get("/", "Cookie: quelbrin_token=" + std::string(64, '0') + "\r\n")},
      {"token in the query", get("/?token=" + token_)},
      {"foreign host", "GET " + q + " HTTP/1.1\r\nHost: evil.example\r\n" + cookie_ + "Connection: close\r\n\r\n"},
      {"localhost",
       "GET " + q + " HTTP/1.1\r\nHost: localhost:" + std::to_string(bridge_->port()) + "\r\n" + cookie_ + "\r\n"},
      {"no host", "GET " + q + " HTTP/1.0\r\n" + cookie_ + "\r\n"},
      {"foreign origin", get(q, cookie_ + "Origin: http://evil.example\r\n")},
      {"opaque origin", get(q, cookie_ + "Origin: null\r\n")},
      {"websocket without origin", upgrade(ws, cookie_)},
      {"websocket from a foreign origin", upgrade(ws, cookie_ + "Origin: http://evil.example\r\n")},
      {"websocket without token", upgrade("/ws", "Origin: " + bridge_->origin() + "\r\n")},
      {"websocket with the token in the query", upgrade("/ws?token=" + token_, "Origin: " + bridge_->origin() + "\r\n")},
      {"websocket with a foreign host",
       "GET " + ws + " HTTP/1.1\r\nHost: evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + own + "\r\n"},
  };
  for (const auto& c : cases) {
    auto a = exchange(bridge_->port(), c.request);
    EXPECT_EQ(a.status, 403) << c.what;
    EXPECT_EQ(a.body.find("<html"), std::string::npos) << c.what;
    EXPECT_TRUE(a.header("set-cookie").empty()) << c.what;
  }
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(bridge_->connected_pages(), 0u);

  // The right upgrade is let through, as the control for the refusals above.
  auto ok = exchange(bridge_->port(), upgrade(ws, own));
  EXPECT_EQ(ok.status, 101);
}

TEST_F(PageBridgeTest, MalformedOrUnexpectedRequestsGetErrorsAndTheBridgeStaysUp) {
  const std::string q = "/";
  EXPECT_EQ(exchange(bridge_->port(), "this is not http\r\n\r\n").status, 400);
  EXPECT_EQ(exchange(bridge_->port(),
                     "POST " + q + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + cookie_ + "Content-Length: 3\r\n\r\nabc")
                .status,
            400);
  EXPECT_EQ(exchange(bridge_->port(),
                     "DELETE " + q + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + cookie_ + "Connection: close\r\n\r\n")
                .status,
            405);
  // The refusal may be lost to a reset while the rest of the head is still unsent.
  EXPECT_NE(exchange(bridge_->port(), get(q, cookie_ + "X-Long: " + std::string(64 * 1024, 'x') + "\r\n")).status, 200);
  EXPECT_EQ(exchange(bridge_->port(), get(q, cookie_)).status, 200);
}

TEST_F(PageBridgeTest, UrlFileIsPrivateAndGoneAfterStop) {
  struct stat st{};
  ASSERT_EQ(::stat(url_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(url_file());
  std::string line, cookie, rest;
  std::getline(in, line);
  std::getline(in, cookie);
  EXPECT_EQ(line, bridge_->url());
  EXPECT_EQ(line.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(cookie, "quelbrin_token=" + token_);
  EXPECT_FALSE(std::getline(in, rest));

  bridge_->stop();
  EXPECT_FALSE(std::filesystem::exists(url_file()));
  EXPECT_FALSE(bridge_->emit("agent-status", "{}").ok());
}

TEST_F(PageBridgeTest, TokenNeverReachesTheLog) {
  exchange(bridge_->port(), get("/", cookie_));
  exchange(bridge_->port(), get("/?token=" + token_, "Origin: http://evil.example\r\n"));
  exchange(bridge_->port(), get("/main.js", cookie_ + "Host: x\r\n"));
  bridge_->stop();
  auto text = log_text();
  EXPECT_NE(text.find("reddedildi"), std::string::npos) << text;
  EXPECT_EQ(text.find(token_), std::string::npos) << text;
}

TEST_F(PageBridgeTest, CallsAndEventsTravelOverTheSocket) {
  std::string own = "Origin: " + bridge_->origin() + "\r\n";
  // Sent before any page is there: kept for the first one, in order.
  ASSERT_TRUE(bridge_->emit("relay-picker", R"({"relays":[],"preferredId":null})").ok());
  ASSERT_TRUE(bridge_->emit("agent-status", R"({"connection":"starting"})").ok());
  EXPECT_FALSE(bridge_->emit("agent-status", "{\"connection\":").ok());
  EXPECT_FALSE(bridge_->emit("agent-status", "\"\xff\"").ok());

  MiniSocket page(bridge_->port(), upgrade("/ws", own + cookie_));
  ASSERT_TRUE(page.open());
  EXPECT_EQ(page.next_text(), R"({"event":"relay-picker","payload":{"relays":[],"preferredId":null}})");
  EXPECT_EQ(page.next_text(), R"({"event":"agent-status","payload":{"connection":"starting"}})");

  page.send_text(R"({"id":5,"cmd":"echo","args":{"b":[1,2],"a":"ü"}})");
  EXPECT_EQ(page.next_text(), R"({"id":5,"ok":true,"result":{"a":"ü","b":[1,2]}})");
  page.send_text(R"({"id":6,"cmd":"nope"})");
  EXPECT_EQ(page.next_text(), R"({"id":6,"ok":false,"error":")" + unknown_command_text("nope") + R"("})");
  page.send_text("{");
  auto bad = page.next_text();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->rfind(R"({"id":null,"ok":false,"error":)", 0), 0u) << *bad;

  // A reply that comes later from another thread finds its page.
  page.send_text(R"({"id":7,"cmd":"hold"})");
  ASSERT_TRUE(wait_held(1));
  {
    std::lock_guard lk(held_mu_);
    auto reply = held_.front();
    auto t = spawn_thread("late-reply", [reply] { reply.resolve_serialized(R"({"z":1,"a":2})"); });
    ASSERT_TRUE(t.ok());
    t->join();
  }
  EXPECT_EQ(page.next_text(), R"({"id":7,"ok":true,"result":{"z":1,"a":2}})");
  EXPECT_EQ(bridge_->connected_pages(), 1u);
}

TEST_F(PageBridgeTest, StopWithPagesAndCallsInFlightEndsCleanly) {
  std::string own = "Origin: " + bridge_->origin() + "\r\n";
  MiniSocket page(bridge_->port(), upgrade("/ws", own + cookie_));
  ASSERT_TRUE(page.open());
  page.send_text(R"({"id":1,"cmd":"hold"})");
  // A connection that never sent a request is closed as well.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(bridge_->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(wait_held(1));

  auto before = std::chrono::steady_clock::now();
  bridge_->stop();
  EXPECT_FALSE(page.next_text().has_value());
  char byte;
  timeval tv{5, 0};
  ::setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Closed (taken in and closed) or reset (still in the listen queue), never left hanging.
  auto n = ::recv(idle, &byte, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  ::close(idle);
  // Closed by stop() itself, not by a timeout or the destructor.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // Answering after the stop, and dropping the last copy, go nowhere and harm nothing.
  EXPECT_TRUE(held_.front().resolve(Json(1)));
  held_.clear();
}

TEST_F(PageBridgeTest, IdleConnectionsBeyondTheCapMakeRoomAndThePageStillGetsIn) {
  PageBridgeOptions o;
  o.max_pending_connections = 4;
  o.pending_reserve = 0;
  o.pending_grace = std::chrono::milliseconds(100);
  o.first_request_timeout = std::chrono::minutes(5);  // only the cap closes them here
  start_with(o);
  auto began = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 10; ++i) {
    int fd = connect_idle(bridge_->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The oldest go, so that the newest four are what is held.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(closed_within(idle[i], std::chrono::seconds(10))) << i;
  for (int i = 6; i < 10; ++i) EXPECT_TRUE(still_open(idle[i])) << i;

  // With the cap full, the page's own connection is still let in.
  std::string own = "Origin: " + bridge_->origin() + "\r\n";
  MiniSocket page(bridge_->port(), upgrade("/ws", own + cookie_));
  ASSERT_TRUE(page.open());
  page.send_text(R"({"id":1,"cmd":"echo","args":{"a":1}})");
  EXPECT_EQ(page.next_text(), R"({"id":1,"ok":true,"result":{"a":1}})");
  EXPECT_TRUE(closed_within(idle[6], std::chrono::seconds(10))) << "room made for the page";
  for (int i = 7; i < 10; ++i) EXPECT_TRUE(still_open(idle[i])) << i;
  // A connection that has shown the token is no longer one of the capped ones.
  std::vector<int> more;
  for (int i = 0; i < 6; ++i) more.push_back(connect_idle(bridge_->port()));
  for (int i = 7; i < 10; ++i) EXPECT_TRUE(closed_within(idle[i], std::chrono::seconds(10))) << i;
  page.send_text(R"({"id":2,"cmd":"echo","args":{"b":2}})");
  EXPECT_EQ(page.next_text(), R"({"id":2,"ok":true,"result":{"b":2}})");

  for (int fd : idle) ::close(fd);
  for (int fd : more) ::close(fd);
  bridge_->stop();
  // Twelve connections were closed for room; the line about it goes out once per period.
  auto lines = count_of(log_text(), "bağlantı sınırı (4) dolu");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 1 + lines_allowed_since(began)) << log_text();
}

// The page's own connection can be accepted a moment before its request arrives; a flood
// of idle connections that come after it must not push it out meanwhile.
TEST_F(PageBridgeTest, AFloodOfIdleConnectionsNeverCutsAPageAwaitingItsRequest) {
  PageBridgeOptions o;
  o.max_pending_connections = 4;
  o.pending_reserve = 4;
  o.pending_grace = std::chrono::minutes(5);  // the flood can never outlast it here
  o.first_request_timeout = std::chrono::minutes(5);
  start_with(o);
  const int page_fd = connect_idle(bridge_->port());
  ASSERT_GE(page_fd, 0);
  std::vector<int> flood;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_idle(bridge_->port());
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
  }
  EXPECT_FALSE(closed_within(page_fd, std::chrono::seconds(1))) << "the page's connection was closed for room";
  std::string own = "Origin: " + bridge_->origin() + "\r\n";
  MiniSocket page(page_fd, upgrade("/ws", own + cookie_));
  ASSERT_TRUE(page.open());
  page.send_text(R"({"id":1,"cmd":"echo","args":{"a":1}})");
  EXPECT_EQ(page.next_text(), R"({"id":1,"ok":true,"result":{"a":1}})");
  // The flood is held within the cap and its reserve, the rest kept waiting to be accepted.
  for (int fd : flood) EXPECT_TRUE(still_open(fd));
  for (int fd : flood) ::close(fd);
}

TEST_F(PageBridgeTest, AConnectionThatSendsNoRequestIsClosedAfterTheFirstRequestTimeout) {
  PageBridgeOptions o;
  o.first_request_timeout = std::chrono::milliseconds(200);
  start_with(o);
  int idle = connect_idle(bridge_->port());
  ASSERT_GE(idle, 0);
  // A half-sent request is no better than none.
  int slow = connect_idle(bridge_->port());
  ASSERT_GE(slow, 0);
  std::string part = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n";
  ::send(slow, part.data(), part.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(closed_within(idle, std::chrono::seconds(10)));
  EXPECT_TRUE(closed_within(slow, std::chrono::seconds(10)));
  ::close(idle);
  ::close(slow);
  // The page itself is served as before.
  EXPECT_EQ(exchange(bridge_->port(), get("/", cookie_)).status, 200);
}

TEST_F(PageBridgeTest, RefusalsAreLoggedAtABoundedRate) {
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange(bridge_->port(), get("/")).status, 403);
  bridge_->stop();
  auto lines = count_of(log_text(), "reddedildi");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 1 + lines_allowed_since(began)) << log_text();
}

TEST_F(PageBridgeTest, TheBacklogKeepsTheNewestWithinItsBoundAndReachesTheNextPageWhole) {
  PageBridgeOptions o;
  o.backlog_bytes = 200 * 1024;
  // Less than the backlog: a page that is handed the backlog is not a page that does not read.
  o.max_queued_bytes = 100 * 1024;
  start_with(o);
  const int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    std::string payload = "\"" + std::to_string(i) + "-" + std::string(40000, 'x') + "\"";
    ASSERT_TRUE(bridge_->emit("big", payload).ok());
  }
  std::string own = "Origin: " + bridge_->origin() + "\r\n";
  MiniSocket page(bridge_->port(), upgrade("/ws", own + cookie_));
  ASSERT_TRUE(page.open());
  page.send_text(R"({"id":1,"cmd":"echo","args":{}})");
  std::vector<int> got;
  std::size_t bytes = 0;
  for (;;) {
    auto frame = page.next_text();
    ASSERT_TRUE(frame.has_value()) << "the page was dropped after " << got.size() << " frames";
    if (frame->rfind(R"({"id":1,)", 0) == 0) break;
    auto at = frame->find("\"payload\":\"");
    ASSERT_NE(at, std::string::npos);
    got.push_back(std::atoi(frame->c_str() + at + 11));
    bytes += frame->size();
  }
  // The newest, in their order, as many as the bound holds.
  ASSERT_GE(got.size(), 2u);
  EXPECT_LT(got.size(), static_cast<std::size_t>(kFrames));
  EXPECT_LE(bytes, o.backlog_bytes);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], kFrames - static_cast<int>(got.size()) + static_cast<int>(i));
  }
  EXPECT_EQ(bridge_->connected_pages(), 1u);
  bridge_->stop();
  EXPECT_EQ(count_of(log_text(), "en eskileri atılıyor"), 1u) << log_text();
}

// A page sees its socket open as soon as the handshake is answered, and may cause an event
// at once (the window's page asks for the consent dialog's data); a busy bridge thread can
// get to that event before it has counted the page among its pages.
TEST_F(PageBridgeTest, AnEventSentWhileAPageJoinsReachesItOnce) {
  PageBridgeOptions o;
  o.join_delay = std::chrono::milliseconds(300);
  start_with(o);
  std::string own = "Origin: " + bridge_->origin() + "\r\n";
  auto event = [](int n) { return R"({"event":"e","payload":)" + std::to_string(n) + "}"; };
  auto echoed = [](int id) { return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{}})"; };
  auto echo = [](MiniSocket& page, int id) {
    page.send_text(R"({"id":)" + std::to_string(id) + R"(,"cmd":"echo","args":{}})");
  };

  // No page connected yet: the backlog has it.
  MiniSocket first(bridge_->port(), upgrade("/ws", own + cookie_));
  ASSERT_TRUE(first.open());
  ASSERT_TRUE(bridge_->emit("e", "1").ok());
  EXPECT_EQ(first.next_text(), event(1));
  // Another page is connected: it gets the event, and the joining one gets it after.
  MiniSocket second(bridge_->port(), upgrade("/ws", own + cookie_));
  ASSERT_TRUE(second.open());
  ASSERT_TRUE(bridge_->emit("e", "2").ok());
  echo(first, 1);
  echo(second, 2);
  EXPECT_EQ(first.next_text(), event(2));
  EXPECT_EQ(first.next_text(), echoed(1));
  EXPECT_EQ(second.next_text(), event(2));
  EXPECT_EQ(second.next_text(), echoed(2));
  EXPECT_EQ(bridge_->connected_pages(), 2u);
}

// The window's web process and every program the agent starts are children of this
// process: a bridge socket they inherited would stay open in them after the bridge closed
// it, and a browser would send its next request into a connection nobody reads.
TEST_F(PageBridgeTest, NoBridgeSocketIsInheritedByAChild) {
  int client = connect_idle(bridge_->port());
  ASSERT_GE(client, 0);
  auto page = exchange(bridge_->port(), get("/", cookie_));
  ASSERT_EQ(page.status, 200);
  std::size_t bridge_sockets = 0;
  for (int round = 0; round < 100 && bridge_sockets < 2; ++round) {
    bridge_sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
      if (ntohs(local.sin_port) != bridge_->port()) continue;
      ++bridge_sockets;
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " of the bridge is inherited";
    }
    if (bridge_sockets < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The listening socket and the accepted idle connection at least.
  EXPECT_GE(bridge_sockets, 2u);
  ::close(client);
}

}  // namespace
}  // namespace quelbrin
