#pragma once
// A test server on 127.0.0.1 that speaks the server side of the signaling WebSocket and
// answers plain HTTP GETs from a route table, over TLS with a test CA made at run time
// (openssl), or in the clear. It records what it receives.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelbrin::testing {

// A CA and one server certificate, generated into a fresh folder; removed with the object.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_pem;
  std::filesystem::path cert_pem;
  std::filesystem::path key_pem;
  bool ok = false;

  // `san` is the certificate's subjectAltName, e.g. "IP:127.0.0.1".
  explicit TestPki(const std::string& san);
  ~TestPki();
};

class LoopbackServer {
 public:
  struct HttpRoute {
    unsigned status = 200;
    std::string body;
  };
  // What the server does on a WebSocket connection once it has read the first text frame
  // (the agent's register): each step is sent in order.
  struct Step {
    // Silence: the server stops reading and never answers again, and keeps the
    // connection open until it is destroyed.
    enum class Kind { Text, Ping, Close, DropTcp, WaitForText, Silence } kind;
    std::string payload;  // text, ping payload or close reason
  };

  // TLS when `pki` is given (the server then uses its certificate).
  explicit LoopbackServer(const TestPki* pki);
  ~LoopbackServer();
  unsigned short port() const { return port_; }

  void route(const std::string& target, HttpRoute r);
  // Answers `target` with `status` and a Location header.
  void redirect(const std::string& target, unsigned status, const std::string& location);
  void script(std::vector<Step> steps);

  // Recorded by the server.
  std::vector<std::string> texts();          // text frames from the agent
  std::vector<std::string> pongs();          // pong payloads from the agent
  std::size_t pings();                       // pings from the agent, while the server read
  std::vector<std::string> upgrade_headers(); // header names of the opening request
  std::vector<std::string> http_targets();   // targets of plain GETs
  std::vector<std::string> user_agents();    // User-Agent of plain GETs

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

}  // namespace quelbrin::testing
