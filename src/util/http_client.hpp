#pragma once
// One HTTP GET with the body streamed to a sink, over libcurl (certificate and host name
// always verified: system roots, or SSL_CERT_FILE/SSL_CERT_DIR). Relay discovery and
// self-update share it; tests put a scripted client in its place. It blocks: callers run
// it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quelbrin::http {

struct Request {
  std::string url;
  std::string user_agent;
  std::vector<std::string> headers;  // "Name: value"
  // From connect to the last body byte.
  std::chrono::milliseconds time_limit{30'000};
  // The schemes the request and every redirect may use, as libcurl spells the list.
  std::string protocols = "http,https";
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;  // as announced, when it was
};

class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once per response, before its first chunk (an empty body included).
  virtual Status on_head(const ResponseHead& head) = 0;
  virtual Status on_chunk(std::string_view data) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // A failure is the client's error text (bad URL, connect, TLS, time limit, transfer), or
  // the first error a sink call returned, which also ends the transfer.
  virtual Status get(const Request& request, BodySink& sink) = 0;
};

std::shared_ptr<Client> curl_client();

// A whole (small) body; bodies above `max_body` fail the request.
struct Reply {
  std::uint16_t status = 0;
  std::string body;
};
Result<Reply> get_whole(Client& client, const Request& request, std::size_t max_body);

// "500 Internal Server Error"; a code without a standard phrase keeps a placeholder.
std::string status_text(std::uint16_t status);

}  // namespace quelbrin::http
