#include "platform/root_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quelbrin::platform {

namespace {

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The close's own result: a late write error shows up here.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// Whether someone other than root could rename, replace or add entries in a folder.
bool others_may_change(const struct stat& st) {
  if (st.st_uid != 0) return true;
  if (st.st_mode & S_ISVTX) return false;
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

Status create_folders(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) {
      // The umask may have taken bits off; the folder is to be readable by everyone.
      if (::chmod(at.c_str(), 0755) != 0) return make_error(fmt::format("{}: {}", at.string(), os_error(errno)));
    } else if (errno != EEXIST) {
      return make_error(fmt::format("{}: {}", at.string(), os_error(errno)));
    }
  }
  return {};
}

Status check_ancestors(const std::filesystem::path& dir) {
  for (std::filesystem::path at = dir.parent_path();; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return make_error(fmt::format("{}: {}", at.string(), os_error(errno)));
    if (others_may_change(st))
      return make_error(fmt::format("{} root dışındakilerce değiştirilebilir", at.string()));
    if (at == at.root_path() || at.empty()) return {};
  }
}

Status copy_bytes(int from, int to) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error(errno));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return make_error(os_error(errno));
      }
      done += w;
    }
  }
}

Status write_copy(int dir_fd, const std::string& staged, int source) {
  Fd out(::openat(dir_fd, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out && errno == EEXIST) {
    // Left by an install that did not finish.
    if (::unlinkat(dir_fd, staged.c_str(), 0) != 0) return make_error(os_error(errno));
    out = Fd(::openat(dir_fd, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  }
  if (!out) return make_error(os_error(errno));
  if (Status st = copy_bytes(source, out.get()); !st) return st;
  if (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0)
    return make_error(os_error(errno));
  if (out.close() != 0) return make_error(os_error(errno));
  return {};
}

}  // namespace

Result<std::filesystem::path> install_root_program(const std::filesystem::path& source,
                                                   const std::filesystem::path& dir, std::string_view name) {
  if (Status st = create_folders(dir); !st) return std::move(st).take_error();
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(dir, ec);
  if (ec) return make_error(fmt::format("{}: {}", dir.string(), ec.message()));
  if (Status st = check_ancestors(real); !st) return std::move(st).take_error();

  Fd dir_fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) return make_error(fmt::format("{}: {}", real.string(), os_error(errno)));
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0) return make_error(os_error(errno));
  if (st.st_uid != 0) return make_error(fmt::format("{} root'a ait değil", real.string()));
  if ((st.st_mode & 07777) != 0755 && ::fchmod(dir_fd.get(), 0755) != 0)
    return make_error(fmt::format("{}: {}", real.string(), os_error(errno)));

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return make_error(fmt::format("{}: {}", source.string(), os_error(errno)));
  const std::string file(name);
  const std::string staged = file + ".new";
  if (Status w = write_copy(dir_fd.get(), staged, in.get()); !w) {
    ::unlinkat(dir_fd.get(), staged.c_str(), 0);
    return std::move(w).take_error();
  }
  if (::renameat(dir_fd.get(), staged.c_str(), dir_fd.get(), file.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(dir_fd.get(), staged.c_str(), 0);
    return make_error(os_error(e));
  }
  (void)::fsync(dir_fd.get());
  return real / file;
}

Status remove_root_program(const std::filesystem::path& dir, std::string_view name) {
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    if (errno == ENOENT) return {};
    return make_error(fmt::format("{}: {}", dir.string(), os_error(errno)));
  }
  const std::string file(name);
  if (::unlinkat(dir_fd.get(), file.c_str(), 0) != 0 && errno != ENOENT) return make_error(os_error(errno));
  (void)::unlinkat(dir_fd.get(), (file + ".new").c_str(), 0);
  dir_fd.close();
  (void)::rmdir(dir.c_str());
  return {};
}

}  // namespace quelbrin::platform
