#pragma once
// Notices the capture thread queues for the viewer; the session sends each one as text on
// its "input" channel.
#include <string_view>

#include "util/async.hpp"
#include "util/json.hpp"

namespace quelbrin::pipeline {

using NoticeSender = UnboundedSender<Json>;

// {"t":"notice","code":code}
Json capture_notice(std::string_view code);
// {"t":"notice","code":"session_state","state":state}
Json session_state_notice(std::string_view state);
// {"t":"notice","code":"secure_capture_fail","message":...}
Json secure_capture_fail_notice();

}  // namespace quelbrin::pipeline
