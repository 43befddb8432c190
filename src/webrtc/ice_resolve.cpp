#include "webrtc/ice_resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "util/log.hpp"
#include "util/spawn.hpp"
#include "util/wakeup.hpp"

namespace quelbrin::webrtc {

namespace {

constexpr const char* kTarget = log::target::kWebRtcSession;

// Shared with lookups that may still be running after the start gave up on them.
struct Lookups {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> found;
  std::size_t pending = 0;
  bool gave_up = false;
  Wakeup wake;
};

}  // namespace

std::vector<std::string> system_host_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* i = list; i; i = i->ai_next) {
    if (!i->ai_addr || i->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr, text, sizeof text)) {
      out.emplace_back(text);
    }
  }
  freeaddrinfo(list);
  return out;
}

boost::asio::awaitable<std::vector<IceServer>> resolve_ice_servers(const std::vector<IceServer>& servers,
                                                                   const IceLookup& how) {
  std::vector<std::string> hosts;
  std::set<std::string> names_beyond_cap;
  for (const auto& s : servers) {
    for (const auto& text : s.urls) {
      auto url = parse_ice_url(text);
      if (!url || is_ip_literal(url->host)) continue;
      if (std::find(hosts.begin(), hosts.end(), url->host) != hosts.end()) continue;
      if (hosts.size() < kIceLookupNames) {
        hosts.push_back(url->host);
      } else {
        names_beyond_cap.insert(url->host);
      }
    }
  }
  if (hosts.empty() || !how.runtime) co_return servers;

  auto lookups = std::make_shared<Lookups>();
  lookups->pending = hosts.size();
  auto executor = co_await boost::asio::this_coro::executor;
  Clock* clock = how.clock ? how.clock : &real_clock();
  const Clock::Duration limit = how.limit;
  co_await async_wait_for_wakeup([&](Wakeup wake) {
    lookups->wake = wake;
    for (const auto& host : hosts) {
      how.runtime->post_blocking(BlockingKind::NameLookup, [lookups, host, lookup = how.lookup] {
        {
          // A start that gave up needs no answer: a lookup still queued behind hung ones
          // then costs nothing.
          std::lock_guard lk(lookups->mu);
          if (lookups->gave_up) return;
        }
        std::vector<std::string> addresses = lookup ? lookup(host) : std::vector<std::string>{};
        Wakeup done;
        {
          std::lock_guard lk(lookups->mu);
          lookups->found[host] = std::move(addresses);
          if (--lookups->pending == 0) done = lookups->wake;
        }
        if (done) done();
      });
    }
    spawn_task(executor, "ice-lookup-limit", [clock, limit, wake]() -> boost::asio::awaitable<void> {
      co_await clock->sleep(limit);
      wake();
    });
  });

  std::map<std::string, std::vector<std::string>> found;
  {
    std::lock_guard lk(lookups->mu);
    lookups->gave_up = true;
    found = lookups->found;
  }
  std::vector<IceServer> out;
  std::size_t urls_beyond_cap = 0;
  for (const auto& s : servers) {
    IceServer kept{{}, s.username, s.credential};
    for (const auto& text : s.urls) {
      auto url = parse_ice_url(text);
      if (!url || is_ip_literal(url->host)) {
        kept.urls.push_back(text);
        continue;
      }
      if (std::find(hosts.begin(), hosts.end(), url->host) == hosts.end()) {
        ++urls_beyond_cap;
        continue;
      }
      auto it = found.find(url->host);
      if (it == found.end()) {
        log::warn(kTarget, "ICE: {} left out: its host did not resolve within {} ms", ice_url_text(*url),
                  std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
        continue;
      }
      if (it->second.empty()) {
        log::warn(kTarget, "ICE: {} left out: its host does not resolve", ice_url_text(*url));
        continue;
      }
      if (url->scheme == IceUrl::Scheme::Stun || url->scheme == IceUrl::Scheme::Turn) {
        url->host = it->second.front();
      }
      kept.urls.push_back(ice_url_text(*url));
    }
    if (!kept.urls.empty()) out.push_back(std::move(kept));
  }
  if (urls_beyond_cap > 0) {
    log::warn(kTarget, "ICE: {} URLs of {} more host names left out: a start looks up at most {}", urls_beyond_cap,
              names_beyond_cap.size(), kIceLookupNames);
  }
  co_return out;
}

}  // namespace quelbrin::webrtc
