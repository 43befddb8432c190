#include "webrtc/peer.hpp"

namespace quelbrin::webrtc {

std::string_view peer_state_name(PeerState s) {
  switch (s) {
    case PeerState::New: return "New";
    case PeerState::Connecting: return "Connecting";
    case PeerState::Connected: return "Connected";
    case PeerState::Disconnected: return "Disconnected";
    case PeerState::Failed: return "Failed";
    case PeerState::Closed: return "Closed";
    case PeerState::Unspecified: break;
  }
  return "Unspecified";
}

std::string_view ice_state_name(IceState s) {
  switch (s) {
    case IceState::New: return "New";
    case IceState::Checking: return "Checking";
    case IceState::Connected: return "Connected";
    case IceState::Completed: return "Completed";
    case IceState::Disconnected: return "Disconnected";
    case IceState::Failed: return "Failed";
    case IceState::Closed: return "Closed";
    case IceState::Unspecified: break;
  }
  return "Unspecified";
}

}  // namespace quelbrin::webrtc
