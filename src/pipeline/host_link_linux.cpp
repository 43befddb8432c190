// The host side on Linux: the desktop state from the platform layer, and the
// service's command and capture pipes (platform/pipe.hpp: root-only sockets, peers checked).
#include <chrono>
#include <mutex>
#include <string>

#include "pipeline/host_link.hpp"
#include "platform/pipe.hpp"

namespace quelbrin::pipeline {

namespace {

constexpr int kReplyTimeoutMs = 5000;
constexpr std::size_t kMaxReply = 64 * 1024;

class SocketPipe final : public CapturePipe {
 public:
  explicit SocketPipe(platform::Pipe pipe) : pipe_(std::move(pipe)) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) override {
    auto n = pipe_.read_some(buf.data(), buf.size(), static_cast<int>(timeout.count()));
    if (!n) {
      if (platform::Pipe::is_timeout(n.error())) return std::size_t{0};
      return std::move(n).take_error();
    }
    if (*n == 0) return make_error("pipe closed");
    return *n;
  }

 private:
  platform::Pipe pipe_;
};

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

class SystemHostLink final : public HostLink {
 public:
  // Asked from the capture thread only; the probe keeps that thread's own X connection.
  DesktopState current_desktop_state() override { return platform::thread_desktop_probe().current_desktop_state(); }

  Status request_secure_worker() override {
    auto pipe = platform::open_pipe_client(platform::kServiceCmdPipe, true, true);
    if (!pipe) return make_error("servis pipe yok: " + pipe.error());
    const std::string request = "{\"cmd\":\"start_server\",\"fps\":40}\n";
    if (auto st = pipe->write_all(request.data(), request.size()); !st) return st;
    std::string reply;
    char buf[512];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    while (reply.find('\n') == std::string::npos && reply.size() < kMaxReply) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;  // a service that does not answer counts as an empty reply
      auto n = pipe->read_some(buf, sizeof buf, static_cast<int>(left.count()));
      if (!n) {
        if (platform::Pipe::is_timeout(n.error())) break;
        return std::move(n).take_error();
      }
      if (*n == 0) break;
      reply.append(buf, *n);
    }
    if (auto nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl);
    reply = trim(std::move(reply));
    if (reply.empty()) return make_error("servis boş yanıt (pipe kopuk?)");
    if (reply.find("helper-missing") != std::string::npos || reply.find("helper-yok") != std::string::npos) {
      return make_error("servis eski kurulumdan — servisi yeniden kurun (--install-service)");
    }
    if (reply.find("\"ok\":true") != std::string::npos) return Status::success();
    return make_error(reply);
  }

  Result<std::unique_ptr<CapturePipe>> open_capture_pipe() override {
    auto pipe = platform::open_pipe_client(platform::kCapturePipe, true, false);
    if (!pipe) return std::move(pipe).take_error();
    return std::unique_ptr<CapturePipe>(std::make_unique<SocketPipe>(std::move(pipe).value()));
  }
};

}  // namespace

std::shared_ptr<HostLink> make_system_host_link() { return std::make_shared<SystemHostLink>(); }

}  // namespace quelbrin::pipeline
