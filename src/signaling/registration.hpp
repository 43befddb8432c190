#pragma once
// The `registered` branch of the dispatcher: the ICE configuration for later sessions,
// the status refresh, the window's notice, the report of an update applied before this
// start, and the post-registration release check.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/signal_sender.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin {

struct SessionManager;
struct SignalingContext;

// Fails with "registered: {}" when the message cannot be read; nothing is stored then.
boost::asio::awaitable<Status> handle_registered(const Json& message, AppHandle app,
                                                 std::shared_ptr<SignalingContext> context,
                                                 std::shared_ptr<SessionManager> manager, Clock& clock);

}  // namespace quelbrin
