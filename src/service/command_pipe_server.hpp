#pragma once
// The service's command pipe: one client at a time, one request line in, one reply line
// out, then the instance is closed and the next one created.
//
// Only root and the user of the console session may be served (the peer's SO_PEERCRED user
// id): they are the ones the desktop agent runs as.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/console_session.hpp"
#include "platform/pipe.hpp"
#include "service/worker_control.hpp"
#include "util/clock.hpp"

namespace quelbrin::service {

// A client that never ends its line must not hold the one instance for ever.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kRequestTimeLimit{5000};

// The bytes up to and including the first line feed, or up to the end of the stream, a read
// error, the size limit or the time limit.
std::string read_request(platform::Pipe& pipe, std::chrono::milliseconds limit = kRequestTimeLimit);

// Whether a peer with `uid` may use the command pipe.
bool command_peer_allowed(std::uint32_t uid, platform::ConsoleSessions& sessions);

// Serves clients while `keep_going` says so (asked at least every `poll`); the service runs
// it for ever.
void run_command_pipe_server(WorkerControl& control, platform::ConsoleSessions& sessions, Clock& clock,
                             const std::function<bool()>& keep_going,
                             std::chrono::milliseconds poll = std::chrono::milliseconds(500),
                             std::chrono::milliseconds request_limit = kRequestTimeLimit);

}  // namespace quelbrin::service
