#pragma once
// One HTTP GET with the body streamed to a sink, over libcurl (certificate and host name
// always verified: system roots, or SSL_CERT_FILE/SSL_CERT_DIR). Relay discovery and
// self-update share it; tests put a scripted client in its place. It blocks: callers run
// it on the blocking pool.
//
// Servers name the addresses we fetch (relay lists, release answers, redirects), and what
// comes back picks the relay or the next executable: every address, the first and each
// redirect, is https, or plain http only to this machine (check_destination).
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
  // From connect to the last body byte, redirects included.
  std::chrono::milliseconds time_limit{30'000};
};

// Succeeds for an https URL, and for a plain http URL whose host is a loopback address
// (127.0.0.0/8, [::1]) or "localhost"; anything else (another scheme, plain http to any
// other host, a text that is no URL) fails with a text naming the address.
Status check_destination(std::string_view url);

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
  // A failure is the client's error text (bad URL, connect, TLS, time limit, transfer), the
  // refusal of check_destination for the address or a redirect, or the first error a sink
  // call returned, which also ends the transfer. The sink sees only the last response.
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
