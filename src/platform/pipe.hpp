#pragma once
// Local pipes between the agent's processes (service, secure-desktop worker, desktop agent):
// Unix stream sockets in a directory only root can write to. Both ends check the peer with
// SO_PEERCRED: only root or the same user may be on the other side.
//
// A server instance takes exactly one client: `accept` retires the listening socket, so
// while a client is served every other client is refused at once ("pipe busy"), and the
// owner creates a new instance when it is done with the old one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quelbrin::platform {

inline constexpr const char* kCapturePipe = "QuelbrinCapture";
inline constexpr const char* kInputPipe = "QuelbrinInput";
inline constexpr const char* kServiceCmdPipe = "QuelbrinServiceCmd";
inline constexpr std::size_t kPipeBufferBytes = 16 * 1024 * 1024;
// A client gives up on a server whose listen queue stays full for this long, and a write
// gives up on a reader that takes nothing for this long: a local process that floods a
// socket or stops reading must never hold the thread that talks to it.
inline constexpr int kPipeConnectTimeoutMs = 500;
inline constexpr int kPipeWriteTimeoutMs = 2000;

enum class PipeDirection { Outbound, Inbound, Duplex };

// $QUELBRIN_PIPE_DIR when set (a private instance); else /run/quelbrin for root, and
// "quelbrin" in the user's `private_runtime_base` ($XDG_RUNTIME_DIR, else the cache folder).
Result<std::filesystem::path> pipe_dir();
// The folder of the service's command pipe, which the agents of every user must find:
// $QUELBRIN_PIPE_DIR when set, else /run/quelbrin. Clients of `kServiceCmdPipe` look there.
std::filesystem::path service_pipe_dir();

// Decides by the peer's user id whether a client of a shared instance is served.
using PeerFilter = std::function<bool(std::uint32_t uid)>;

class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd) : fd_(fd) {}
  Pipe(Pipe&& o) noexcept;
  Pipe& operator=(Pipe&& o) noexcept;
  ~Pipe();

  bool is_open() const { return fd_ >= 0; }
  // Writes every byte or fails: "broken pipe" when the reader went away, "write timeout"
  // when the whole write took longer than `timeout_ms`.
  Status write_all(const void* data, std::size_t n, int timeout_ms = kPipeWriteTimeoutMs);
  // Waits at most `timeout_ms` for data; 0 bytes means the other end closed. A time-out is
  // the error "timeout" (see `is_timeout`).
  Result<std::size_t> read_some(void* data, std::size_t n, int timeout_ms);
  // Reads exactly n bytes, each wait bounded by `slice_ms`; `keep_going` is asked between
  // slices and ends the read with "stopped" when it says false.
  template <class KeepGoing>
  Status read_exact(void* data, std::size_t n, int slice_ms, KeepGoing keep_going) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (n > 0) {
      if (!keep_going()) return make_error("stopped");
      auto r = read_some(p, n, slice_ms);
      if (!r) {
        if (is_timeout(r.error())) continue;
        return make_error(r.error());
      }
      if (*r == 0) return make_error("pipe closed");
      p += *r;
      n -= *r;
    }
    return {};
  }
  void close();
  int fd() const { return fd_; }

  static bool is_timeout(const std::string& err) { return err == "timeout"; }

 private:
  int fd_ = -1;
};

class PipeServer {
 public:
  PipeServer() = default;
  PipeServer(PipeServer&& o) noexcept;
  PipeServer& operator=(PipeServer&& o) noexcept;
  ~PipeServer();

  // Waits for the one client of this instance (at most `timeout_ms`, -1 for ever). Clients
  // that fail the peer check are closed and the wait goes on.
  Result<Pipe> accept(int timeout_ms = -1);
  // The same, but the instance goes on listening: its owner decides about every later
  // client itself (serve it in place of the current one, or close it at once).
  Result<Pipe> accept_and_keep_listening(int timeout_ms);
  // The listening socket, for a poll beside a served client; -1 once retired.
  int listen_fd() const { return fd_; }

 private:
  Result<Pipe> take_client(int timeout_ms, bool keep_listening);
  void retire();
  friend Result<PipeServer> create_pipe_server(std::string_view, PipeDirection);
  friend Result<PipeServer> create_shared_pipe_server(std::string_view, PipeDirection, PeerFilter);
  static Result<PipeServer> listen(std::string_view name, PipeDirection dir, bool shared, PeerFilter allow);
  int fd_ = -1;
  PeerFilter allow_;  // empty: root or this process' user
  std::filesystem::path path_;
  PipeDirection dir_ = PipeDirection::Duplex;
};

Result<PipeServer> create_pipe_server(std::string_view name, PipeDirection dir);
// An instance that other users' processes can reach: the socket is open to every user and
// `allow` decides each peer by its SO_PEERCRED user id.
Result<PipeServer> create_shared_pipe_server(std::string_view name, PipeDirection dir, PeerFilter allow);
// Fails at once when no instance is waiting ("pipe busy" or the system error), and after
// `kPipeConnectTimeoutMs` when the instance's listen queue stays full.
Result<Pipe> open_pipe_client(std::string_view name, bool read, bool write);

}  // namespace quelbrin::platform
