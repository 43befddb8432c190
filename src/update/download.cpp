#include "update/download.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/whole_file.hpp"

namespace quelbrin::update {

namespace {

constexpr const char* kTooLarge = "Dosya çok büyük";

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { (void)close(); }

  Status open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return make_error(files::os_error_text(errno));
    // An older file keeps its own mode through O_TRUNC.
    if (::fchmod(fd_, 0600) != 0) return make_error(files::os_error_text(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }

  Status write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return make_error(files::os_error_text(errno));
      }
      if (n == 0) return make_error(files::os_error_text(EIO));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return make_error(files::os_error_text(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

class ReleaseSink final : public http::BodySink {
 public:
  ReleaseSink(const std::filesystem::path& target, std::optional<std::uint64_t> offered,
              const std::function<void(std::uint32_t)>& report)
      : target_(target), offered_(offered), report_(report) {}

  Status on_head(const http::ResponseHead& head) override {
    if (head.status < 200 || head.status > 299)
      return make_error(fmt::format("İndirme HTTP {}", http::status_text(head.status)));
    total_ = offered_ ? *offered_ : head.content_length.value_or(0);
    if (total_ > kMaxDownloadBytes) return make_error(kTooLarge);
    return file_.open(target_);
  }

  Status on_chunk(std::string_view data) override {
    received_ += data.size();
    // The offered size is the server's word for this file: anything beyond it is not it.
    // An offered 0 says as little as no size at all.
    if (received_ > kMaxDownloadBytes || (offered_.value_or(0) != 0 && received_ > *offered_))
      return make_error(kTooLarge);
    if (Status s = file_.write(data); !s) return s;
    if (total_ != 0) {
      const std::uint64_t quotient = received_ * 100 / total_;
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(quotient, 100));
      if (quotient >= 100 || n >= last_reported_ + 2) {
        last_reported_ = n;
        report_(n);
      }
    }
    return {};
  }

  Status finish() {
    report_(100);
    return file_.close();
  }

 private:
  const std::filesystem::path& target_;
  std::optional<std::uint64_t> offered_;
  const std::function<void(std::uint32_t)>& report_;
  OutputFile file_;
  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;
  std::uint32_t last_reported_ = 0;
};

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Status download_release(http::Client& client, const http::Request& request, const std::filesystem::path& target,
                        std::optional<std::uint64_t> offered_size, const std::function<void(std::uint32_t)>& report) {
  ReleaseSink sink(target, offered_size, report);
  if (Status s = client.get(request, sink); !s) return s;
  return sink.finish();
}

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(files::os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::unique_ptr<EVP_MD_CTX, MdDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return make_error("SHA-256 unavailable");
  std::array<unsigned char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(files::os_error_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return make_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

bool sha256_matches(std::string_view expected, std::string_view actual_hex) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!expected.empty() && space(expected.front())) expected.remove_prefix(1);
  while (!expected.empty() && space(expected.back())) expected.remove_suffix(1);
  if (expected.size() != actual_hex.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (lower(expected[i]) != lower(actual_hex[i])) return false;
  }
  return true;
}

}  // namespace quelbrin::update
