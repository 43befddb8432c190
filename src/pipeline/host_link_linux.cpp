// The host side on Linux: the desktop state from the X screen-saver extension, and the
// service's command and capture sockets in its root-only run directory. Both peers must
// be root (SO_PEERCRED), the counterpart of the service's own check.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
// Xlib's macro would shadow the agent's Status type below.
#undef Status
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "pipeline/host_link.hpp"

namespace quelbrin::pipeline {

namespace {

constexpr const char* kServiceCmdSocket = "/run/quelbrin/QuelbrinServiceCmd";
constexpr const char* kCaptureSocket = "/run/quelbrin/QuelbrinCapture";
constexpr int kReplyTimeoutMs = 5000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int e) { return std::strerror(e); }

Result<Fd> connect_root_socket(const char* path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return make_error(errno_text(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return make_error(errno_text(errno));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return make_error(errno_text(errno));
  if (cred.uid != 0) return make_error(fmt::format("karşı taraf root değil (uid {})", cred.uid));
  return fd;
}

class SocketPipe final : public CapturePipe {
 public:
  explicit SocketPipe(Fd fd) : fd_(std::move(fd)) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) override {
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0) {
      if (errno == EINTR) return std::size_t{0};
      return make_error(errno_text(errno));
    }
    if (ready == 0) return std::size_t{0};
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return std::size_t{0};
      return make_error(errno_text(errno));
    }
    if (n == 0) return make_error("pipe kapandı");
    return static_cast<std::size_t>(n);
  }

 private:
  Fd fd_;
};

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

class SystemHostLink final : public HostLink {
 public:
  ~SystemHostLink() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  DesktopState current_desktop_state() override {
    std::lock_guard lk(mu_);
    if (display_ == nullptr) display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return DesktopState::Unknown;
    int event_base = 0;
    int error_base = 0;
    if (!XScreenSaverQueryExtension(display_, &event_base, &error_base)) return DesktopState::Active;
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return DesktopState::Active;
    DesktopState state = DesktopState::Active;
    if (XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info) != 0 && info->state == ScreenSaverOn) {
      state = DesktopState::Locked;
    }
    XFree(info);
    return state;
  }

  Status request_secure_worker() override {
    auto fd = connect_root_socket(kServiceCmdSocket);
    if (!fd) return make_error(fmt::format("servis pipe yok: {}", fd.error()));
    const std::string request = "{\"cmd\":\"start_server\",\"fps\":40}\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd->get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error(errno_text(errno));
      }
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[512];
    while (reply.find('\n') == std::string::npos && reply.size() < 64 * 1024) {
      pollfd p{fd->get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, kReplyTimeoutMs);
      if (ready == 0) break;  // a service that does not answer counts as an empty reply
      if (ready < 0) {
        if (errno == EINTR) continue;
        return make_error(errno_text(errno));
      }
      const ssize_t n = ::recv(fd->get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error(errno_text(errno));
      }
      if (n == 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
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
    auto fd = connect_root_socket(kCaptureSocket);
    if (!fd) return std::move(fd).take_error();
    return std::unique_ptr<CapturePipe>(std::make_unique<SocketPipe>(std::move(fd).value()));
  }

 private:
  std::mutex mu_;
  Display* display_ = nullptr;
};

}  // namespace

std::shared_ptr<HostLink> make_system_host_link() { return std::make_shared<SystemHostLink>(); }

}  // namespace quelbrin::pipeline
