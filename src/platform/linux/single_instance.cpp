#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace quelbrin::platform {

std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args) {
  std::string out(cwd);
  for (const auto& a : args) {
    out += '|';
    out += a;
  }
  return out;
}

Handover decode_handover(std::string_view text) {
  Handover h;
  auto bar = text.find('|');
  h.cwd = std::string(text.substr(0, bar));
  if (bar == std::string_view::npos) return h;
  std::string_view rest = text.substr(bar + 1);
  while (true) {
    auto next = rest.find('|');
    h.args.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return h;
}

namespace {

std::string sys_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A folder that only this user can write to, or an error.
Result<std::string> private_folder(const SingleInstanceOptions& options) {
  std::string dir = options.folder;
  if (dir.empty()) {
    if (auto rt = env::text("XDG_RUNTIME_DIR"); rt && !rt->empty()) {
      dir = *rt;
    } else {
      auto own = private_runtime_dir("quelbrin");
      if (!own) return make_error("single instance: " + own.error());
      dir = own->string();
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_error(sys_error("single instance: folder"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return make_error("single instance: folder is not private to this user: " + dir);
  }
  return dir;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return make_error("single instance: socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Reads until the peer closes, the limit or the deadline.
std::string read_handover(int fd, std::chrono::milliseconds bound) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  while (text.size() < kMaxHandoverBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxHandoverBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

class Guard final : public SingleInstanceGuard {
 public:
  Guard(Fd lock, Fd listener, std::string socket_path, std::function<void(std::string)> on_handover)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        on_handover_(std::move(on_handover)) {}

  Status start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return make_error(sys_error("single instance: pipe"));
    wake_read_ = Fd(p[0]);
    wake_write_ = Fd(p[1]);
    auto t = spawn_thread("single-instance", [this] { serve(); });
    if (!t) return make_error(t.error());
    thread_ = std::move(t.value());
    return {};
  }

  ~Guard() override {
    if (wake_write_) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    ::unlink(socket_path_.c_str());
  }

 private:
  void serve() {
    while (true) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p[1].revents != 0)) return;
      if ((p[0].revents & POLLIN) == 0) continue;
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      if (!peer_is_same_user(client.get())) {
        log::warn(log::target::kLib, "tek örnek: başka kullanıcının bağlantısı reddedildi");
        continue;
      }
      std::string text = read_handover(client.get(), std::chrono::milliseconds(2000));
      client.reset();
      if (on_handover_) on_handover_(std::move(text));
    }
  }

  Fd lock_;
  Fd listener_;
  std::string socket_path_;
  std::function<void(std::string)> on_handover_;
  Fd wake_read_;
  Fd wake_write_;
  Thread thread_;
};

Status hand_over(const sockaddr_un& addr, std::string_view text) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return make_error(sys_error("single instance: socket"));
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return make_error(sys_error("single instance: connect"));
  }
  if (!peer_is_same_user(s.get())) return make_error("single instance: the running agent belongs to another user");
  std::string_view left = text.substr(0, std::min(text.size(), kMaxHandoverBytes));
  while (!left.empty()) {
    ssize_t n = ::send(s.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return make_error(sys_error("single instance: send"));
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<SingleInstanceGuard>> claim_single_instance(std::string_view identifier,
                                                                   std::string_view handover_text,
                                                                   std::function<void(std::string)> on_handover,
                                                                   const SingleInstanceOptions& options) {
  auto dir = private_folder(options);
  if (!dir) return make_error(dir.error());
  std::string lock_path = fmt::format("{}/{}-sim.lock", *dir, identifier);
  std::string socket_path = fmt::format("{}/{}-sic.sock", *dir, identifier);
  auto addr = socket_address(socket_path);
  if (!addr) return make_error(addr.error());

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return make_error(sys_error("single instance: lock file"));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return make_error(sys_error("single instance: flock"));
    // Another launch holds the lock; it may not listen yet when it started a moment ago.
    Status last = make_error("single instance: no attempt");
    for (unsigned i = 0; i < std::max(1u, options.connect_attempts); ++i) {
      last = hand_over(*addr, handover_text);
      if (last) return std::unique_ptr<SingleInstanceGuard>();
      std::this_thread::sleep_for(std::chrono::milliseconds(options.connect_interval_ms));
    }
    return make_error(last.error());
  }

  // The lock makes this the only listener; a socket file left by a crashed run goes.
  ::unlink(socket_path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return make_error(sys_error("single instance: socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return make_error(sys_error("single instance: bind"));
  }
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(listener.get(), 8) != 0) return make_error(sys_error("single instance: listen"));
  auto guard = std::make_unique<Guard>(std::move(lock), std::move(listener), socket_path, std::move(on_handover));
  if (Status st = guard->start(); !st) return make_error(st.error());
  return std::unique_ptr<SingleInstanceGuard>(std::move(guard));
}

}  // namespace quelbrin::platform
