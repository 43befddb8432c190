#pragma once
// The peer connection on GStreamer's webrtcbin and libnice.
//
// webrtcbin deadlocks when a property is read, an action signal emitted or a lock waited
// on from inside one of its callbacks, and the callbacks come on its own threads. So every
// callback here only copies what it was given and posts it to the async runtime (one
// strand per peer, keeping the order of events); all calls into webrtcbin are made from
// the runtime.
#include <boost/asio/any_io_executor.hpp>

#include "util/runtime.hpp"
#include "webrtc/gst_init.hpp"
#include "webrtc/peer.hpp"

namespace quelbrin::webrtc {

// `runtime` (may be null) takes the blocking part of a close off the runtime's workers.
PeerFactory gst_peer_factory(boost::asio::any_io_executor executor, Runtime* runtime);

}  // namespace quelbrin::webrtc
