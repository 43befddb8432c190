#pragma once
// GStreamer, started once per process for every peer.
#include "util/result.hpp"

namespace quelbrin::webrtc {

// Initialises GStreamer once per process; an error when a needed element is missing.
Status ensure_gstreamer();

}  // namespace quelbrin::webrtc
