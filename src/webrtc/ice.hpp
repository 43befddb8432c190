#pragma once
// ICE server list, the local address filter and candidate records:
// the pure rules of a session's transport set-up, kept apart from webrtcbin.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

// Used when the server handed out no ICE server at all: the build's public STUN host.
IceServer default_ice_server();
// Adds the default entry when `servers` is empty.
void ensure_ice_server(std::vector<IceServer>& servers);

// One URL of an ICE server: "stun:", "stuns:", "turn:" or "turns:" in any letter case
// (a "//" after the colon is tolerated), a host name, an IPv4 address or a bracketed IPv6
// address, an optional port (3478, or 5349 for the TLS schemes) and, for TURN, an
// optional "?transport=udp|tcp".
struct IceUrl {
  enum class Scheme { Stun, Stuns, Turn, Turns };
  Scheme scheme = Scheme::Stun;
  std::string host;
  std::uint16_t port = 0;
  std::string transport;  // empty: not given
  bool operator==(const IceUrl&) const = default;
};
// The error says why the URL is left out; it never repeats credentials.
Result<IceUrl> parse_ice_url(std::string_view url);
// Back to the text form, with the lower-case scheme and the port always written.
std::string ice_url_text(const IceUrl& url);
// True when one of the servers has a TURN URL that reads (what relay-only ICE needs).
bool offers_turn(const std::vector<IceServer>& servers);
// True for an IPv4 address or a bracketed IPv6 address: nothing to look up.
bool is_ip_literal(std::string_view host);

// The URIs webrtcbin takes: "stun://host:port" for its one STUN server and
// "turn(s)://user:pass@host:port?transport=x" for each TURN server, with user and
// password percent-encoded so that ':' '@' '/' in credentials cannot change the URI.
// URLs webrtcbin cannot use are listed in `left_out`, each with its reason.
struct WebRtcBinIce {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
  std::vector<std::string> left_out;
};
WebRtcBinIce to_webrtcbin_ice(const std::vector<IceServer>& servers);
std::string percent_encode(std::string_view raw);

// The local address filter for the addresses handed to the ICE agent.
bool accept_candidate_ip(std::string_view address);

// One remote or local ICE candidate as the browser's RTCIceCandidateInit.
struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};
// Strict read: "candidate" must be a text, optional keys null or of their kind.
Result<CandidateInit> parse_candidate_init(const Json& value);

// One local candidate as the ICE agent reports it: the attribute text, the index of the
// media section it was gathered for, and that section's mid in the local offer (none when
// the offer has no mid there).
struct LocalCandidate {
  std::string attribute;
  std::uint16_t mline_index = 0;
  std::optional<std::string> mid;
};
// The object sent to the viewer for a local candidate; nothing means end of gathering.
Json local_candidate_json(const std::optional<LocalCandidate>& candidate);

}  // namespace quelbrin::webrtc
