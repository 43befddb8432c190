#pragma once
// Relay discovery: ask the discovery endpoints one after another for a relay list, probe
// every usable relay of the first answer that has one, and rank them for the user.
// A run is plain blocking work (HTTP); `discover_relays` runs it on the blocking pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/relay_records.hpp"
#include "core/signaling_context.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quelbrin {

class Runtime;

struct DiscoveryError {
  enum class Kind { Http, Request, InvalidResponse, NoRelay };
  Kind kind = Kind::NoRelay;
  std::uint16_t status = 0;  // Http
  std::string detail;        // Request: the HTTP client's error text

  static DiscoveryError http(std::uint16_t code) { return {Kind::Http, code, {}}; }
  static DiscoveryError request(std::string text) { return {Kind::Request, 0, std::move(text)}; }
  static DiscoveryError invalid_response() { return {Kind::InvalidResponse, 0, {}}; }
  static DiscoveryError no_relay() { return {Kind::NoRelay, 0, {}}; }
};

// "HTTP 503", "İstek: ...", "Geçersiz discovery yanıtı", "Uygun relay bulunamadı".
std::string display_discovery_error(const DiscoveryError& e);

// A value or a DiscoveryError.
template <class T>
class DiscoveryOutcome {
 public:
  DiscoveryOutcome(T v) : v_(std::in_place_index<0>, std::move(v)) {}               // NOLINT: implicit
  DiscoveryOutcome(DiscoveryError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const DiscoveryError& error() const { return std::get<1>(v_); }
  std::string error_text() const { return ok() ? std::string() : display_discovery_error(error()); }

 private:
  std::variant<T, DiscoveryError> v_;
};

// One GET as discovery needs it; the curl client is the real one, tests script their own.
class DiscoveryHttp {
 public:
  struct Reply {
    std::uint16_t status = 0;
    std::string body;
  };
  virtual ~DiscoveryHttp() = default;
  // The reply (any status), or the client's error text: a URL that does not parse, a
  // failed connect, TLS handshake, send or receive, the time limit, a body too large.
  virtual Result<Reply> get(const std::string& url) = 0;
};

// The HTTPS client of discovery: 10 s per request from connect to the last body byte,
// certificate and host name always verified (system roots, or SSL_CERT_FILE/SSL_CERT_DIR),
// https only, with plain http only to this machine, redirects included (the shared HTTP
// client's rule: a relay list read in the clear would let anyone on the path pick the relay).
std::unique_ptr<DiscoveryHttp> make_curl_discovery_http();

inline constexpr const char* kDiscoveryUrlsVar = "QUELBRIN_DISCOVERY_URLS";
inline constexpr const char* kServerVar = "QUELBRIN_SERVER";
inline constexpr const char* kDiscoveryUserAgent = "Quelbrin-Agent/0.3";

// What a run reads from the environment; the values when set and valid UTF-8.
struct DiscoverySources {
  std::optional<std::string> discovery_urls;  // QUELBRIN_DISCOVERY_URLS
  std::optional<std::string> server;          // QUELBRIN_SERVER
};
DiscoverySources read_discovery_sources();

// "https://{host}[:{port}]/api/discovery" from a server URL, when it has a host.
std::optional<std::string> server_discovery_url(std::string_view server);
// The ordered URL list of one run: the server-derived URL first, then the others in
// ascending byte order, each once. Never empty: the built-in endpoints are always there.
std::vector<std::string> build_discovery_urls(const DiscoverySources& sources);

struct FetchedDiscovery {
  DiscoveryResponse response;
  std::uint32_t duration_ms = 0;
};
// One request, for an endpoint or a relay probe.
DiscoveryOutcome<FetchedDiscovery> fetch_discovery(DiscoveryHttp& http, Clock& clock, const std::string& url);

// The id a relay is known by: its id (even empty), else its host, else "relay".
std::string relay_display_id(const RelayEntry& entry);
RelayStatus relay_status_from_entry(const RelayEntry& entry, std::uint32_t latency_ms, bool reachable);
void sort_url_list(std::vector<std::string>& urls);
void sort_relay_entries(std::vector<RelayEntry>& entries);
void sort_relay_statuses(std::vector<RelayStatus>& statuses);

struct RelayList {
  std::vector<RelayStatus> relays;  // never empty, best first, ids all different
  bool tls_insecure = false;        // of the answer that produced the list; data only
};

// The whole run over the given URLs, blocking.
DiscoveryOutcome<RelayList> run_discovery(DiscoveryHttp& http, Clock& clock, const std::vector<std::string>& urls);
// The target of a relay id in a fresh list: the first record with that id and a signaling
// URL, as source "user-selected"; NoRelay without one.
DiscoveryOutcome<SignalingTarget> select_relay_from(const DiscoveryOutcome<RelayList>& run, const std::string& relay_id);

// A fresh run from the environment with the curl client, on the runtime's blocking pool.
boost::asio::awaitable<DiscoveryOutcome<RelayList>> discover_relays(Runtime& runtime);
boost::asio::awaitable<DiscoveryOutcome<SignalingTarget>> select_relay_by_id(Runtime& runtime, std::string relay_id);

}  // namespace quelbrin
