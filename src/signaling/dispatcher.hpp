#pragma once
// The one entry point for everything the signaling server sends: routes a text frame by
// its `type`. Only text that is not JSON and an unreadable `registered` fail the call, and
// so end the connection; everything else is handled, logged or skipped.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quelbrin {

struct SessionManager;
struct SignalingContext;

boost::asio::awaitable<Status> handle_signaling_message(std::string text, AppHandle app,
                                                        std::shared_ptr<SignalingContext> context,
                                                        std::shared_ptr<SessionManager> manager,
                                                        Clock& clock = real_clock());

}  // namespace quelbrin
