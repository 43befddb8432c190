#include "platform/pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "util/env.hpp"

namespace quelbrin::platform {

namespace {

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

bool peer_allowed(int fd, const PeerFilter& allow = {}) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (allow) return allow(cred.uid);
  return cred.uid == 0 || cred.uid == ::geteuid();
}

void size_buffers(int fd, PipeDirection dir) {
  int size = static_cast<int>(kPipeBufferBytes);
  // As root the limit of net.core.[rw]mem_max does not apply.
  if (dir != PipeDirection::Inbound) {
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
  }
  if (dir != PipeDirection::Outbound) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
}

Result<sockaddr_un> address_of(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return make_error(fmt::format("invalid pipe name: {}", name));
  }
  std::filesystem::path folder;
  if (name == kServiceCmdPipe) {
    folder = service_pipe_dir();
  } else {
    auto own = pipe_dir();
    if (!own) return make_error(own.error());
    folder = *own;
  }
  const auto path = folder / std::string(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return make_error("pipe path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

Status ensure_dir(const std::filesystem::path& dir, bool shared) {
  // The user's cache folder may not exist yet on a fresh account.
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), shared ? 0755 : 0700) != 0 && errno != EEXIST) return make_error(os_error(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_error(os_error(errno));
  // Someone else's directory (or a link), or one others may write to, must never hold our
  // sockets: nobody else may plant or replace one there.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0) {
    return make_error(fmt::format("unsafe pipe directory: {}", dir.string()));
  }
  // A shared socket is reached by path; the folder's other entries stay unreadable to them.
  if (shared && (st.st_mode & 0011) != 0011 && ::chmod(dir.c_str(), (st.st_mode & 07777) | 0011) != 0) {
    return make_error(os_error(errno));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> pipe_dir() {
  // A private instance (tests running side by side) names its own folder.
  if (auto own = env::text("QUELBRIN_PIPE_DIR"); own && !own->empty()) return std::filesystem::path(*own);
  if (::geteuid() == 0) return std::filesystem::path("/run/quelbrin");
  // The worker the service starts for this user runs with the same base: both find the pipes.
  auto base = private_runtime_base();
  if (!base) return make_error(base.error());
  return *base / "quelbrin";
}

std::filesystem::path service_pipe_dir() {
  if (auto own = env::text("QUELBRIN_PIPE_DIR"); own && !own->empty()) return *own;
  return "/run/quelbrin";
}

Pipe::Pipe(Pipe&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
Pipe::~Pipe() { close(); }

void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Pipe::write_all(const void* data, std::size_t n, int timeout_ms) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (n > 0) {
    ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return make_error("write timeout");
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return make_error(os_error(errno));
      continue;
    }
    if (w < 0) return make_error(os_error(errno));
    if (w == 0) return make_error("write returned 0 bytes");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<std::size_t> Pipe::read_some(void* data, std::size_t n, int timeout_ms) {
  pollfd pfd{fd_, POLLIN, 0};
  for (;;) {
    int r = ::poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return make_error(os_error(errno));
    if (r == 0) return make_error("timeout");
    break;
  }
  for (;;) {
    ssize_t got = ::recv(fd_, data, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return make_error(os_error(errno));
    return static_cast<std::size_t>(got);
  }
}

PipeServer::PipeServer(PipeServer&& o) noexcept
    : fd_(o.fd_), allow_(std::move(o.allow_)), path_(std::move(o.path_)), dir_(o.dir_) {
  o.fd_ = -1;
}
PipeServer& PipeServer::operator=(PipeServer&& o) noexcept {
  if (this != &o) {
    retire();
    fd_ = o.fd_;
    allow_ = std::move(o.allow_);
    path_ = std::move(o.path_);
    dir_ = o.dir_;
    o.fd_ = -1;
  }
  return *this;
}
PipeServer::~PipeServer() { retire(); }

void PipeServer::retire() {
  // The path goes first: a socket standing there always listens.
  if (fd_ >= 0) {
    ::unlink(path_.c_str());
    ::close(fd_);
  }
  fd_ = -1;
}

Result<Pipe> PipeServer::accept(int timeout_ms) { return take_client(timeout_ms, false); }

Result<Pipe> PipeServer::accept_and_keep_listening(int timeout_ms) { return take_client(timeout_ms, true); }

Result<Pipe> PipeServer::take_client(int timeout_ms, bool keep_listening) {
  if (fd_ < 0) return make_error("pipe instance already used");
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return make_error(os_error(errno));
    if (r == 0) return make_error("timeout");
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return make_error(os_error(errno));
    }
    if (!peer_allowed(c, allow_)) {
      ::close(c);
      continue;
    }
    size_buffers(c, dir_);
    if (dir_ == PipeDirection::Outbound) ::shutdown(c, SHUT_RD);
    if (dir_ == PipeDirection::Inbound) ::shutdown(c, SHUT_WR);
    if (keep_listening) return Pipe(c);
    // One client per instance: retire the listener so others are refused while it is served.
    retire();
    return Pipe(c);
  }
}

Result<PipeServer> PipeServer::listen(std::string_view name, PipeDirection dir, bool shared, PeerFilter allow) {
  auto addr = address_of(name);
  if (!addr) return make_error(addr.error());
  const std::filesystem::path folder = std::filesystem::path(addr->sun_path).parent_path();
  if (Status st = ensure_dir(folder, shared); !st) return make_error(st.error());
  // The socket is made under a name of its own and moved to its path once it listens with its
  // final mode: a client that finds the path is never refused by a half-made instance, and the
  // move replaces a socket left behind by an ended one. Its name is no longer than a pipe's.
  static std::atomic<unsigned> made{0};
  const std::string staged = (folder / fmt::format(".{:x}-{:x}", ::getpid(), made++)).string();
  sockaddr_un at = *addr;
  if (staged.size() >= sizeof at.sun_path) return make_error("pipe path too long");
  std::memcpy(at.sun_path, staged.c_str(), staged.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(os_error(errno));
  ::unlink(at.sun_path);
  // The staged name is this instance's alone: removing it is right whether or not bind made it.
  auto fail = [&](int e) -> Result<PipeServer> {
    ::unlink(at.sun_path);
    ::close(fd);
    return make_error(os_error(e));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return fail(errno);
  if (::listen(fd, 4) != 0) return fail(errno);
  // A shared socket is open to every user; its peer filter decides who is served.
  if (::chmod(at.sun_path, shared ? 0666 : 0600) != 0) return fail(errno);
  if (::rename(at.sun_path, addr->sun_path) != 0) return fail(errno);
  PipeServer s;
  s.fd_ = fd;
  s.allow_ = std::move(allow);
  s.path_ = addr->sun_path;
  s.dir_ = dir;
  return s;
}

Result<PipeServer> create_pipe_server(std::string_view name, PipeDirection dir) {
  return PipeServer::listen(name, dir, false, {});
}

Result<PipeServer> create_shared_pipe_server(std::string_view name, PipeDirection dir, PeerFilter allow) {
  return PipeServer::listen(name, dir, true, std::move(allow));
}

Result<Pipe> open_pipe_client(std::string_view name, bool read, bool write) {
  auto addr = address_of(name);
  if (!addr) return make_error(addr.error());
  // Non-blocking: a full listen queue answers EAGAIN at once instead of parking the caller
  // until someone else's flood drains.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return make_error(os_error(errno));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPipeConnectTimeoutMs);
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ::close(fd);
    if (e == ECONNREFUSED || e == ENOENT || e == EAGAIN) return make_error("pipe busy or absent: " + os_error(e));
    return make_error(os_error(e));
  }
  // Reads and writes bound their own waits; the descriptor goes back to blocking mode so
  // that a plain read elsewhere behaves as the callers expect.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (!peer_allowed(fd)) {
    ::close(fd);
    return make_error("pipe peer is neither root nor this user");
  }
  PipeDirection dir = read && write ? PipeDirection::Duplex : (read ? PipeDirection::Inbound : PipeDirection::Outbound);
  size_buffers(fd, dir);
  if (!read) ::shutdown(fd, SHUT_RD);
  if (!write) ::shutdown(fd, SHUT_WR);
  return Pipe(fd);
}

}  // namespace quelbrin::platform
