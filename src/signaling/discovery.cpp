#include "signaling/discovery.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "build_config.hpp"
#include "signaling/url.hpp"
#include "util/env.hpp"
#include "util/runtime.hpp"

namespace quelbrin {

namespace {

// Unicode white space as the trim of the URL list sees it. The text is valid UTF-8: it
// came through env::text.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 4;
}

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  switch (len) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = std::min(utf8_len(static_cast<unsigned char>(s[0])), s.size());
    if (!is_unicode_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode_at(s, start, s.size() - start))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::uint32_t clamp_ms(Clock::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  if (static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::string display_discovery_error(const DiscoveryError& e) {
  switch (e.kind) {
    case DiscoveryError::Kind::Http: return fmt::format("HTTP {}", e.status);
    case DiscoveryError::Kind::Request: return fmt::format("İstek: {}", e.detail);
    case DiscoveryError::Kind::InvalidResponse: return "Geçersiz discovery yanıtı";
    case DiscoveryError::Kind::NoRelay: return "Uygun relay bulunamadı";
  }
  return "Uygun relay bulunamadı";
}

DiscoverySources read_discovery_sources() {
  return DiscoverySources{env::text(kDiscoveryUrlsVar), env::text(kServerVar)};
}

std::optional<std::string> server_discovery_url(std::string_view server) {
  auto url = parse_url(server);
  if (!url) return std::nullopt;
  std::string port = url->port ? fmt::format(":{}", *url->port) : std::string();
  return fmt::format("https://{}{}/api/discovery", url->host, port);
}

void sort_url_list(std::vector<std::string>& urls) { std::stable_sort(urls.begin(), urls.end()); }

std::vector<std::string> build_discovery_urls(const DiscoverySources& sources) {
  // Project files in the working directory are not a source: whoever controls the folder
  // the agent was started from would choose its relays.
  std::vector<std::string> others;
  if (sources.discovery_urls) {
    std::string_view rest = *sources.discovery_urls;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) others.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const char* host : {build::kDiscoveryHostPrimary, build::kDiscoveryHostSecondary})
    others.push_back(fmt::format("https://{}:8443/api/discovery", host));

  std::optional<std::string> derived;
  if (sources.server) derived = server_discovery_url(*sources.server);

  sort_url_list(others);
  std::vector<std::string> urls;
  if (derived) urls.push_back(*derived);
  for (auto& u : others) {
    if (derived && u == *derived) continue;
    if (urls.size() > (derived ? 1u : 0u) && urls.back() == u) continue;
    urls.push_back(std::move(u));
  }
  return urls;
}

DiscoveryOutcome<FetchedDiscovery> fetch_discovery(DiscoveryHttp& http, Clock& clock, const std::string& url) {
  const auto start = clock.steady_now();
  auto reply = http.get(url);
  if (!reply) return DiscoveryError::request(reply.error());
  if (reply->status < 200 || reply->status > 299) return DiscoveryError::http(reply->status);
  auto parsed = parse_discovery_response(reply->body);
  if (!parsed) return DiscoveryError::request(fmt::format("error decoding response body: {}", parsed.error()));
  FetchedDiscovery out{std::move(*parsed), clamp_ms(clock.steady_now() - start)};
  if (out.response.version != 1 || out.response.relays.empty()) return DiscoveryError::invalid_response();
  return out;
}

std::string relay_display_id(const RelayEntry& entry) {
  if (entry.id) return *entry.id;
  if (entry.host) return *entry.host;
  return "relay";
}

RelayStatus relay_status_from_entry(const RelayEntry& entry, std::uint32_t latency_ms, bool reachable) {
  RelayStatus s;
  s.id = relay_display_id(entry);
  if (entry.host) {
    s.host = *entry.host;
  } else if (auto url = entry.signaling ? parse_url(*entry.signaling) : std::nullopt) {
    s.host = url->host;
  } else {
    s.host = s.id;
  }
  s.region = entry.region.value_or("");
  s.signaling = entry.signaling.value_or("");
  s.latency_ms = latency_ms;
  s.reachable = reachable;
  return s;
}

void sort_relay_entries(std::vector<RelayEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RelayEntry& a, const RelayEntry& b) { return a.priority.value_or(0) > b.priority.value_or(0); });
}

void sort_relay_statuses(std::vector<RelayStatus>& statuses) {
  auto key = [](const RelayStatus& s) {
    return std::pair(!s.reachable, s.latency_ms.value_or(std::numeric_limits<std::uint32_t>::max()));
  };
  std::stable_sort(statuses.begin(), statuses.end(),
                   [&](const RelayStatus& a, const RelayStatus& b) { return key(a) < key(b); });
}

DiscoveryOutcome<RelayList> run_discovery(DiscoveryHttp& http, Clock& clock, const std::vector<std::string>& urls) {
  std::optional<DiscoveryError> last_error;
  std::set<std::string> listed;
  for (const std::string& url : urls) {
    auto fetched = fetch_discovery(http, clock, url);
    if (!fetched) {
      last_error = fetched.error();
      continue;
    }
    const DiscoveryResponse& answer = fetched->response;
    RelayList list;
    list.tls_insecure = answer.tls_insecure.value_or(false);
    const std::uint32_t answer_latency = fetched->duration_ms;

    std::vector<RelayEntry> entries = answer.relays;
    sort_relay_entries(entries);
    for (RelayEntry& entry : entries) {
      if (!entry.signaling && !answer.signaling) continue;
      if (!listed.insert(relay_display_id(entry)).second) continue;
      if (!entry.signaling) entry.signaling = answer.signaling;
      std::optional<std::string> probe_url;
      if (entry.discovery) {
        probe_url = *entry.discovery;
      } else if (entry.host) {
        probe_url = fmt::format("https://{}/api/discovery", *entry.host);
      }
      bool reachable = false;
      std::uint32_t latency = answer_latency;
      if (probe_url) {
        auto probe = fetch_discovery(http, clock, *probe_url);
        if (probe) {
          reachable = true;
          latency = probe->duration_ms;
        }
      }
      list.relays.push_back(relay_status_from_entry(entry, latency, reachable));
    }
    if (!list.relays.empty()) {
      sort_relay_statuses(list.relays);
      return list;
    }
  }
  if (last_error) return *last_error;
  return DiscoveryError::no_relay();
}

DiscoveryOutcome<SignalingTarget> select_relay_from(const DiscoveryOutcome<RelayList>& run, const std::string& relay_id) {
  if (!run) return run.error();
  for (const RelayStatus& s : run->relays) {
    if (s.id != relay_id || s.signaling.empty()) continue;
    SignalingTarget t;
    t.url = s.signaling;
    t.source = "user-selected";
    t.relay_id = s.id;
    t.relay_host = s.host;
    t.tls_insecure = run->tls_insecure;
    return t;
  }
  return DiscoveryError::no_relay();
}

boost::asio::awaitable<DiscoveryOutcome<RelayList>> discover_relays(Runtime& runtime) {
  co_return co_await runtime.spawn_blocking([] {
    auto http = make_curl_discovery_http();
    return run_discovery(*http, real_clock(), build_discovery_urls(read_discovery_sources()));
  });
}

boost::asio::awaitable<DiscoveryOutcome<SignalingTarget>> select_relay_by_id(Runtime& runtime, std::string relay_id) {
  auto run = co_await discover_relays(runtime);
  co_return select_relay_from(run, relay_id);
}

}  // namespace quelbrin
