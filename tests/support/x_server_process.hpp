#pragma once
// Starting and stopping a private X server for a test: the server is given a pipe on fd 3
// (its -displayfd), writes the display number it picked there once it accepts connections,
// and is stopped with `stop_process`.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace quelbrin::testing {

struct StartedXServer {
  pid_t pid = -1;        // -1 when it could not be started
  int spawn_error = 0;   // posix_spawnp's error then
  std::string display;   // ":N", empty when no number came within the bound
};

// Runs `args` (args[0] looked up in PATH, "-displayfd", "3" among them) as `spawn_child`
// does, and waits up to `bound` for its display number.
inline StartedXServer start_x_server(const std::vector<std::string>& args, std::chrono::milliseconds bound) {
  StartedXServer out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.spawn_error = errno;
    return out;
  }
  const Spawned spawned = spawn_child(args, {}, fds[1]);
  ::close(fds[1]);
  if (spawned.pid < 0) {
    ::close(fds[0]);
    out.spawn_error = spawned.error;
    return out;
  }
  out.pid = spawned.pid;
  // The number arrives, followed by a newline, once the server accepts connections.
  std::string number;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (!number.empty()) out.display = ":" + number;
  return out;
}

}  // namespace quelbrin::testing
