#include "host/input_pipe_server.hpp"

#include <chrono>
#include <string>
#include <thread>

#include "platform/pipe.hpp"
#include "util/log.hpp"

namespace quelbrin::host {

// Serves the pipe so the agent's forwarding finds a reader; injecting the events on the
// input desktop is not available in this build, so each line is read and dropped.
void run_input_pipe_server() {
  bool told = false;
  for (;;) {
    auto server = platform::create_pipe_server(platform::kInputPipe, platform::PipeDirection::Inbound);
    if (!server) {
      log::error(log::target::kInput, "input pipe: {}", server.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    auto pipe = server->accept(-1);
    if (!pipe) continue;
    char buf[4096];
    for (;;) {
      auto n = pipe->read_some(buf, sizeof buf, 1000);
      if (!n) {
        if (platform::Pipe::is_timeout(n.error())) continue;
        break;
      }
      if (*n == 0) break;
      if (!told) {
        log::warn(log::target::kInput, "input pipe: girdi enjeksiyonu bu sürümde yok; olaylar yok sayılıyor");
        told = true;
      }
    }
  }
}

}  // namespace quelbrin::host
