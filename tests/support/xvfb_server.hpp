#pragma once
// A private Xvfb for one test: the server picks a free display number itself (-displayfd,
// so parallel tests never share one), $DISPLAY points at it, and it is stopped and reaped
// when the object goes.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/x_server_process.hpp"

namespace quelbrin::testing {

class XvfbServer {
 public:
  // `number`: that display and no other (else the server takes the lowest free one).
  explicit XvfbServer(const std::string& geometry = "1920x1080x24", std::optional<unsigned> number = std::nullopt) {
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "+extension",
                                     "MIT-SHM", "-nolisten", "tcp", "-noreset"};
    if (number) args.insert(args.begin() + 1, ":" + std::to_string(*number));
    StartedXServer started = start_x_server(args, std::chrono::seconds(10));
    pid_ = started.pid;
    if (started.display.empty()) {
      stop();
      return;
    }
    display_ = started.display;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~XvfbServer() { stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  pid_t pid() const { return pid_; }
  const std::string& display() const { return display_; }

  // Ends the server now, as a crashed or logged-out X session would.
  void stop() {
    stop_process(pid_, std::chrono::seconds(10));
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quelbrin::testing
