#pragma once
// The local addresses ICE may gather on: libnice is given only those the peer's filter
// accepts, instead of every interface.
#include <functional>
#include <string_view>

#include <agent.h>

namespace quelbrin::webrtc::gst {

// Adds each IPv4 address of this machine that `accept` takes to `agent`; a warning when
// none is left.
void add_filtered_local_addresses(NiceAgent* agent, const std::function<bool(std::string_view)>& accept);

}  // namespace quelbrin::webrtc::gst
