#include "service/command_pipe_server.hpp"

#include <sys/types.h>
#include <unistd.h>

#include "util/log.hpp"

namespace quelbrin::service {

std::string read_request(platform::Pipe& pipe, std::chrono::milliseconds limit) {
  std::string line;
  char buf[1024];
  const auto until = std::chrono::steady_clock::now() + limit;
  while (line.size() < kMaxRequestBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto n = pipe.read_some(buf, std::min(sizeof buf, kMaxRequestBytes - line.size()), static_cast<int>(left.count()));
    if (!n || *n == 0) break;
    const std::string_view got(buf, *n);
    if (auto nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
  }
  return line;
}

bool command_peer_allowed(std::uint32_t uid, platform::ConsoleSessions& sessions) {
  if (uid == 0 || uid == static_cast<std::uint32_t>(::geteuid())) return true;
  auto session = sessions.active();
  return session && session->id != platform::kNoConsoleSession && session->uid == uid;
}

void run_command_pipe_server(WorkerControl& control, platform::ConsoleSessions& sessions, Clock& clock,
                             const std::function<bool()>& keep_going, std::chrono::milliseconds poll,
                             std::chrono::milliseconds request_limit) {
  while (keep_going()) {
    auto server = platform::create_shared_pipe_server(
        platform::kServiceCmdPipe, platform::PipeDirection::Duplex,
        [&sessions](std::uint32_t uid) { return command_peer_allowed(uid, sessions); });
    if (!server) {
      log::warn(log::target::kService, "komut pipe: {}", server.error());
      clock.sleep_blocking(std::chrono::milliseconds(500));
      continue;
    }
    for (;;) {
      auto client = server->accept(static_cast<int>(poll.count()));
      if (client) {
        const std::string reply = control.serve(read_request(*client, request_limit)) + "\n";
        (void)client->write_all(reply.data(), reply.size());
        break;
      }
      if (!platform::Pipe::is_timeout(client.error()) || !keep_going()) break;
    }
  }
}

}  // namespace quelbrin::service

