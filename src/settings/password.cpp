#include "settings/password.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "core/command_args.hpp"
#include "core/whole_file.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace quelbrin {

namespace {

constexpr const char* kTarget = log::target::kPassword;
// 128 * r * N is 16 MiB for the stored hashes; OpenSSL's default limit is close enough to
// refuse some parameter sets, so the limit is given explicitly.
constexpr std::uint64_t kScryptMaxMem = std::uint64_t{64} << 20;

std::atomic<std::uint64_t> g_file_reads{0};

std::string openssl_error(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fmt::format("{}: failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Unicode White_Space at either end, as the file may have been edited by hand.
bool space_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = u(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    len = 1;
    return true;
  }
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) {
    len = 2;
    return true;
  }
  if (i + 2 < s.size()) {
    unsigned b1 = u(i + 1), b2 = u(i + 2);
    bool hit = (c == 0xE1 && b1 == 0x9A && b2 == 0x80) ||                                              // U+1680
               (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||  // U+2000..
               (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) ||                                              // U+205F
               (c == 0xE3 && b1 == 0x80 && b2 == 0x80);                                                // U+3000
    if (hit) {
      len = 3;
      return true;
    }
  }
  return false;
}

std::string_view trim_space(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && space_at(s, 0, len)) s.remove_prefix(len);
  // From the end: step back over UTF-8 continuation bytes to the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 3) --start;
    if (!space_at(s, start, len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

std::size_t count_characters(std::string_view utf8) {
  return static_cast<std::size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Status bad_file(std::string_view why) {
  log::warn(kTarget, "unattended-password dosyası geçersiz: {}", why);
  return make_error("bad_password");
}

// Steps of the check after the lockout: every problem becomes one result text.
Status verify_attempt(const std::filesystem::path& config_dir, std::string_view attempt) {
  const auto path = config_dir / kUnattendedPasswordFile;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return make_error("no_password");
  if (attempt.empty()) return make_error("bad_password");
  g_file_reads.fetch_add(1, std::memory_order_relaxed);
  auto text = files::read_utf8_file(path);
  if (!text) {
    log::warn(kTarget, "unattended-password okunamadı: {}", text.error());
    return std::move(text).take_error();
  }
  auto stored = parse_password_file(*text);
  if (!stored) return bad_file(stored.error());

  std::array<std::uint8_t, kPasswordHashBytes> computed{};
  auto derived = derive_scrypt(attempt, stored->salt, kPasswordScrypt, computed);
  if (!derived) {
    log::error(kTarget, "{}", derived.error());
    return make_error("bad_password");
  }
  // CRYPTO_memcmp folds every byte difference before deciding, with no early exit.
  if (CRYPTO_memcmp(computed.data(), stored->hash.data(), kPasswordHashBytes) != 0) return make_error("bad_password");
  return {};
}

}  // namespace

Result<StoredPassword> parse_password_file(std::string_view text) {
  std::string_view line = trim_space(text);
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return make_error("':' yok");
  auto salt = from_hex(line.substr(0, colon));
  if (!salt) return make_error("salt onaltılık değil");
  auto hash = from_hex(line.substr(colon + 1));
  if (!hash) return make_error("hash onaltılık değil");
  if (hash->size() != kPasswordHashBytes) return make_error(fmt::format("hash {} bayt", hash->size()));
  return StoredPassword{std::move(*salt), std::move(*hash)};
}

Status derive_scrypt(std::string_view password, std::span<const std::uint8_t> salt, ScryptParams params,
                     std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (kdf == nullptr) return make_error(openssl_error("scrypt"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return make_error(openssl_error("scrypt"));

  // OpenSSL takes the inputs as non-const but does not change them.
  static std::uint8_t kEmpty = 0;
  auto* pw = password.empty() ? &kEmpty : reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  auto* sa = salt.empty() ? &kEmpty : const_cast<std::uint8_t*>(salt.data());
  std::uint64_t n = params.n;
  std::uint32_t r = params.r;
  std::uint32_t p = params.p;
  std::uint64_t maxmem = kScryptMaxMem;
  const OSSL_PARAM ossl_params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pw, password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, sa, salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), ossl_params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return make_error(openssl_error("scrypt"));
  return {};
}

Status set_unattended_password(const std::filesystem::path& config_dir, const Json& args) {
  auto password = command_args::required_string(args, "set_unattended_password", "password");
  if (!password) return std::move(password).take_error();
  if (count_characters(*password) < 4) return make_error("Parola en az 4 karakter olmalı");

  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  if (ec) return make_error(files::os_error_text(ec.value()));

  std::array<std::uint8_t, kPasswordSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return make_error(openssl_error("RAND_bytes"));
  std::array<std::uint8_t, kPasswordHashBytes> hash{};
  auto derived = derive_scrypt(*password, salt, kPasswordScrypt, hash);
  if (!derived) return derived;

  // Only the owner may read even the hash: it is enough for an offline guessing attack.
  return files::replace_file(config_dir / kUnattendedPasswordFile, to_hex(salt) + ":" + to_hex(hash), 0600);
}

void PasswordLockout::prune(Clock::SteadyTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    // A lock that ran out, or a count whose last failure is older than a lock would last.
    bool expired = e.locked_until ? now >= *e.locked_until : now - e.last_failure >= kLockFor;
    it = expired ? entries_.erase(it) : std::next(it);
  }
  while (!device_failures_.empty() && now - device_failures_.front() >= kDeviceWindow) device_failures_.pop_front();
}

std::optional<PasswordLockout::Attempt> PasswordLockout::begin(std::string_view viewer_id, Clock::SteadyTime now) {
  std::lock_guard lk(mu_);
  prune(now);
  auto it = entries_.find(viewer_id);
  if (it != entries_.end() && it->second.locked_until) return std::nullopt;
  if (device_failures_.size() >= kDeviceBudget) return std::nullopt;
  if (it == entries_.end()) it = entries_.emplace(std::string(viewer_id), Entry{}).first;
  Entry& e = it->second;
  e.last_failure = now;
  if (++e.failures >= kMaxFailures) {
    e.locked_until = now + kLockFor;
    e.failures = 0;
  }
  device_failures_.push_back(now);
  return Attempt{std::string(viewer_id), now};
}

void PasswordLockout::succeeded(const Attempt& attempt) {
  std::lock_guard lk(mu_);
  entries_.erase(attempt.viewer_id);
  auto it = std::find(device_failures_.rbegin(), device_failures_.rend(), attempt.at);
  if (it != device_failures_.rend()) device_failures_.erase(std::next(it).base());
}

std::size_t PasswordLockout::tracked_viewers() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

PasswordLockout& password_lockout() {
  static PasswordLockout lockout;
  return lockout;
}

Status check_unattended_password(const std::filesystem::path& config_dir, std::string_view attempt,
                                 std::string_view viewer_id, Clock& clock) {
  return check_unattended_password(config_dir, attempt, viewer_id, clock, password_lockout());
}

Status check_unattended_password(const std::filesystem::path& config_dir, std::string_view attempt,
                                 std::string_view viewer_id, Clock& clock, PasswordLockout& lockout) {
  auto counted = lockout.begin(viewer_id, clock.steady_now());
  if (!counted) return make_error("busy");
  Status result = verify_attempt(config_dir, attempt);
  if (result.ok()) lockout.succeeded(*counted);
  return result;
}

std::uint64_t unattended_password_reads() { return g_file_reads.load(std::memory_order_relaxed); }

}  // namespace quelbrin
