#pragma once
// The ICE servers' host names, looked up before webrtcbin sees them: libnice never ends
// candidate gathering while a STUN or TURN host does not resolve, and the viewer would
// then never get the end-of-candidates marker.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/clock.hpp"
#include "util/runtime.hpp"
#include "webrtc/ice.hpp"

namespace quelbrin::webrtc {

// A blocking lookup of one host's IPv4 addresses as text, best first; empty when the
// name does not resolve.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;
std::vector<std::string> system_host_lookup(const std::string& host);

// All lookups of one session start together wait no longer than this: a network without
// a working name server then costs the start a few seconds, not the resolver's minutes.
inline constexpr std::chrono::seconds kIceLookupLimit{5};
// Distinct host names one start looks up; a server that lists more gets the first ones.
inline constexpr std::size_t kIceLookupNames = 4;

struct IceLookup {
  HostLookup lookup = system_host_lookup;
  // The lookups block: they run in the blocking pool's share for name lookups.
  Runtime* runtime = nullptr;
  Clock* clock = nullptr;
  Clock::Duration limit = kIceLookupLimit;
};

// The same servers with each "stun:" and "turn:" URL's host name replaced by its first
// IPv4 address, every name looked up once and all at the same time. The TLS schemes keep
// their name, the server name of their TLS handshake; the lookup only shows that it
// resolves. A URL whose host does not resolve within the limit is left out with a
// warning, and so is a server left without any URL; names beyond the first
// kIceLookupNames are left out with one warning for all. Address literals, and URLs that
// do not parse (the peer reports those), pass unchanged.
boost::asio::awaitable<std::vector<IceServer>> resolve_ice_servers(const std::vector<IceServer>& servers,
                                                                   const IceLookup& how);

}  // namespace quelbrin::webrtc
