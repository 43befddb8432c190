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

#include <boost/asio/any_io_executor.hpp>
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

// The start's own bound on its lookups, a task that owns what it uses.
struct LookupLimit {
  Clock* clock = nullptr;
  Clock::Duration limit{};
  Wakeup wake;
};

struct LookupJobs {
  std::vector<std::string> hosts;
  Runtime* runtime = nullptr;
  HostLookup lookup;
};

struct ResolveStart {
  std::shared_ptr<Lookups> lookups;
  std::shared_ptr<LookupLimit> limit;
  std::shared_ptr<LookupJobs> jobs;
  boost::asio::any_io_executor executor;
};

boost::asio::awaitable<void> wake_at_limit(std::shared_ptr<LookupLimit> state) {
  auto nap = state->clock->sleep(state->limit);  // coroutine rule 1
  co_await std::move(nap);
  state->wake();
}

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

  auto lookup_state = std::make_shared<Lookups>();
  lookup_state->pending = hosts.size();
  auto executor = co_await boost::asio::this_coro::executor;
  auto limit_state = std::make_shared<LookupLimit>();
  limit_state->clock = how.clock ? how.clock : &real_clock();
  limit_state->limit = how.limit;
  auto jobs_state = std::make_shared<LookupJobs>(LookupJobs{hosts, how.runtime, how.lookup});
  const ResolveStart start{lookup_state, limit_state, jobs_state, executor};
  const ResolveStart* from = &start;  // coroutine rule 2
  co_await async_wait_for_wakeup([from](Wakeup wake) {
    // Once the last lookup is posted it may answer at once and this coroutine go on, on
    // another io thread, and end: from there on nothing here may reach into its frame. So
    // this takes its own copies first (the coroutine cannot go on before the wakeup is
    // called) and sets up the limit before it posts a lookup.
    const ResolveStart own = *from;
    const auto& lookups = own.lookups;
    own.lookups->wake = wake;
    own.limit->wake = wake;
    spawn_task(own.executor, "ice-lookup-limit", wake_at_limit(own.limit));
    for (const auto& host : own.jobs->hosts) {
      own.jobs->runtime->post_blocking(BlockingKind::NameLookup, [lookups, host, lookup = own.jobs->lookup] {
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
  });

  std::map<std::string, std::vector<std::string>> found;
  {
    std::lock_guard lk(lookup_state->mu);
    lookup_state->gave_up = true;
    found = lookup_state->found;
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
                  std::chrono::duration_cast<std::chrono::milliseconds>(limit_state->limit).count());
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
