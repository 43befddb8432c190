#pragma once
// One signaling connection from the connect to the end: registration, the dispatch of the
// server's frames, the writing of queued messages, and the end that takes the viewer
// sessions down. It always ends with an error text; there is no successful end.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "signaling/keep_alive.hpp"
#include "signaling/ws_transport.hpp"
#include "util/clock.hpp"

namespace quelbrin {

struct SignalingContext;

boost::asio::awaitable<std::string> run_signaling_session(AppHandle app, std::shared_ptr<SignalingContext> context);

// The same over a given transport, clock and keep-alive timings.
boost::asio::awaitable<std::string> run_signaling_session_with(AppHandle app, std::shared_ptr<SignalingContext> context,
                                                               std::shared_ptr<WsConnector> connector, Clock& clock,
                                                               KeepAliveTimings timings = {});

}  // namespace quelbrin
