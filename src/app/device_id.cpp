#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "platform/system.hpp"
#include "util/env.hpp"

namespace quelbrin {

namespace {

// The text of an operating-system error as the setup step reports it.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Decodes the code point that starts at `i` (valid UTF-8 assumed) and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// Where the last code point before `end` starts.
std::size_t last_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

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

Status write_exactly(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return make_error(os_error(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return make_error(os_error(errno));
  return {};
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, n] = decode_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = last_start(text, end);
    if (!is_unicode_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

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
  if (Status st = write_exactly(path, id); !st) return make_error(st.error());
  return id;
}

std::string read_host_name() {
  auto name = platform::host_name();
  if (!name || !env::is_valid_utf8(*name)) return "unknown";
  return *name;
}

}  // namespace quelbrin
