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

// Used when the server handed out no ICE server at all.
IceServer default_ice_server();
// Adds the default entry when `servers` is empty.
void ensure_ice_server(std::vector<IceServer>& servers);

// The URIs webrtcbin takes: "stun://host:port" for its one STUN server and
// "turn(s)://user:pass@host:port?query" for each TURN server, with user and password
// percent-encoded so that ':' '@' '/' in credentials cannot change the URI.
struct WebRtcBinIce {
  std::optional<std::string> stun;
  std::vector<std::string> turn;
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
