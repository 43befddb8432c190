#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "platform/system.hpp"
#include "core/whole_file.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace quelbrin {

namespace {

// The text of an operating-system error as the setup step reports it.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }


bool is_device_id(std::string_view s) {
  if (s.size() != 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error(errno));
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return make_error(os_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!env::is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::string random_device_id() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::uniform_int_distribution<std::uint32_t> dist(100'000'000, 999'999'998);
  return std::to_string(dist(gen));
}

Result<std::string> load_or_create_device_id(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = config_dir / "device-id";
  struct stat meta {};
  if (::stat(path.c_str(), &meta) == 0) {
    auto text = read_whole(path);
    if (!text) return make_error(text.error());
    std::string_view id = trim_unicode_space(*text);
    if (is_device_id(id)) return std::string(id);
  }
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return make_error(fmt::format("{} (os error {})", ec.message(), ec.value()));
  std::string id = random_device_id();
  // Whole or not at all: a crash mid-write must not leave a torn id to be read back.
  if (Status st = files::replace_file(path, id, 0644); !st) return make_error(st.error());
  return id;
}

std::string read_host_name() {
  auto name = platform::host_name();
  if (!name || !env::is_valid_utf8(*name)) return "unknown";
  return *name;
}

}  // namespace quelbrin
