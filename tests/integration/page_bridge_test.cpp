// The page bridge over real loopback sockets, spoken to by hand so that every header is
// under the test's control.
#include "app/page_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace quelbrin::ui {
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
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ::send(fd_, upgrade_request.data(), upgrade_request.size(), MSG_NOSIGNAL);
    while (in_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    open_ = in_.compare(0, 12, "HTTP/1.1 101") == 0;
    in_.erase(0, end + 4);
  }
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

std::string token_of(const std::string& url) { return url.substr(url.find("token=") + 6); }

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/page-bridge-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    char log_template[] = "/tmp/page-bridge-log-XXXXXX";
    log_fd_ = ::mkstemp(log_template);
    log_path_ = log_template;
    log::install(std::make_unique<log::Logger>(log_fd_, log::Filter::parse("trace"), false, real_clock()));
    PageBridgeOptions o;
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
    token_ = token_of(bridge_->url());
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

TEST_F(PageBridgeTest, FirstLoadByQuerySetsTheCookieThatServesTheRest) {
  auto page = exchange(bridge_->port(), get("/?token=" + token_));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html");
  EXPECT_EQ(page.header("content-security-policy"),
            "default-src 'self'; img-src 'self' data:; connect-src 'self' ws: wss: https:; "
            "style-src 'self' 'unsafe-inline'");
  auto cookie = page.header("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  std::string with_cookie = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
  auto script = exchange(bridge_->port(), get("/main.js", with_cookie));
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "text/javascript");
  EXPECT_TRUE(script.header("content-security-policy").empty());
  EXPECT_TRUE(script.header("set-cookie").empty());
  EXPECT_NE(script.body.find("window.quelbrin"), std::string::npos);

  auto other = exchange(bridge_->port(), get("/settings", with_cookie + "Origin: " + bridge_->origin() + "\r\n"));
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.header("content-type"), "text/html");
  EXPECT_EQ(other.body, page.body);

  auto logo = exchange(bridge_->port(), get("/quel-brin.png", with_cookie));
  EXPECT_EQ(logo.header("content-type"), "image/png");
}

TEST_F(PageBridgeTest, RefusesForeignOrTokenlessRequestsBeforeAnythingRuns) {
  const std::string q = "/?token=" + token_;
  const std::string ws = "/ws?token=" + token_;
  const std::string own = "Origin: " + bridge_->origin() + "\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"no token", get("/")},
      {"no token for the script", get("/main.js")},
      {"wrong token", get("/?token=" + std::string(64, '0'))},
      {"foreign host", "GET " + q + " HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n"},
      {"localhost", "GET " + q + " HTTP/1.1\r\nHost: localhost:" + std::to_string(bridge_->port()) + "\r\n\r\n"},
      {"no host", "GET " + q + " HTTP/1.0\r\n\r\n"},
      {"foreign origin", get(q, "Origin: http://evil.example\r\n")},
      {"opaque origin", get(q, "Origin: null\r\n")},
      {"websocket without origin", upgrade(ws, "")},
      {"websocket from a foreign origin", upgrade(ws, "Origin: http://evil.example\r\n")},
      {"websocket without token", upgrade("/ws", own)},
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
  const std::string q = "/?token=" + token_;
  EXPECT_EQ(exchange(bridge_->port(), "this is not http\r\n\r\n").status, 400);
  EXPECT_EQ(exchange(bridge_->port(),
                     "POST " + q + " HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 3\r\n\r\nabc")
                .status,
            400);
  EXPECT_EQ(exchange(bridge_->port(), "DELETE " + q + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n\r\n")
                .status,
            405);
  // The refusal may be lost to a reset while the rest of the head is still unsent.
  EXPECT_NE(exchange(bridge_->port(), get(q, "X-Long: " + std::string(64 * 1024, 'x') + "\r\n")).status, 200);
  EXPECT_EQ(exchange(bridge_->port(), get(q)).status, 200);
}

TEST_F(PageBridgeTest, UrlFileIsPrivateAndGoneAfterStop) {
  struct stat st{};
  ASSERT_EQ(::stat(url_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(url_file());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, bridge_->url());
  EXPECT_EQ(line.rfind("http://127.0.0.1:", 0), 0u);

  bridge_->stop();
  EXPECT_FALSE(std::filesystem::exists(url_file()));
  EXPECT_FALSE(bridge_->emit("agent-status", "{}").ok());
}

TEST_F(PageBridgeTest, TokenNeverReachesTheLog) {
  exchange(bridge_->port(), get("/?token=" + token_));
  exchange(bridge_->port(), get("/?token=" + token_, "Origin: http://evil.example\r\n"));
  exchange(bridge_->port(), get("/main.js", "Cookie: quelbrin_token=" + token_ + "\r\nHost: x\r\n"));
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

  MiniSocket page(bridge_->port(), upgrade("/ws?token=" + token_, own));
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
  MiniSocket page(bridge_->port(), upgrade("/ws?token=" + token_, own));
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

}  // namespace
}  // namespace quelbrin::ui
