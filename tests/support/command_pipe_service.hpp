#pragma once
// The service's end of the command pipe for one exchange: it listens from construction (the
// agent's client makes a single attempt to connect), takes one connection, reads the request
// and writes `reply` (nothing at all when it is empty, as a service that hung up).
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/pipe.hpp"

namespace quelbrin::testing {

class CommandPipeService {
 public:
  explicit CommandPipeService(std::string reply) {
    auto server = platform::create_pipe_server(platform::kServiceCmdPipe, platform::PipeDirection::Duplex);
    if (!server.ok()) {
      error_ = server.error();
      return;
    }
    thread_ = std::thread([this, reply = std::move(reply), s = std::move(*server)]() mutable {
      auto conn = s.accept(5000);
      if (!conn.ok()) {
        ADD_FAILURE() << "no client came: " << conn.error();
        return;
      }
      char buf[256];
      auto n = conn->read_some(buf, sizeof buf, 5000);
      if (!n.ok()) {
        ADD_FAILURE() << "no request: " << n.error();
        return;
      }
      request_.assign(buf, *n);
      if (!reply.empty() && !conn->write_all(reply.data(), reply.size()).ok()) ADD_FAILURE() << "reply not written";
    });
  }
  ~CommandPipeService() { join(); }
  CommandPipeService(const CommandPipeService&) = delete;
  CommandPipeService& operator=(const CommandPipeService&) = delete;

  // Empty when the pipe is listening.
  const std::string& error() const { return error_; }
  // Ends the exchange and gives the request the client wrote.
  const std::string& request() {
    join();
    return request_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string error_;
  std::string request_;
  std::thread thread_;
};

}  // namespace quelbrin::testing
