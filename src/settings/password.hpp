#pragma once
// The unattended-access password: kept only as a salted scrypt hash in the settings folder
// ("<32 hex salt>:<128 hex hash>", one line), and checked for connection requests in
// password mode behind a lockout that limits guessing per viewer id and for the device.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin {

inline constexpr const char* kUnattendedPasswordFile = "unattended-password";
inline constexpr std::size_t kPasswordSaltBytes = 16;
inline constexpr std::size_t kPasswordHashBytes = 64;

struct ScryptParams {
  std::uint64_t n;
  std::uint32_t r;
  std::uint32_t p;
};
inline constexpr ScryptParams kPasswordScrypt{std::uint64_t{1} << 14, 8, 1};

// The password file's one line as stored: salt and hash, read from their hex digits. The
// error says what is wrong with the text (for the log; the check answers "bad_password").
struct StoredPassword {
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;  // kPasswordHashBytes of them
};
Result<StoredPassword> parse_password_file(std::string_view text);

// scrypt (RFC 7914) of `password` with `salt`, filling all of `out`.
Status derive_scrypt(std::string_view password, std::span<const std::uint8_t> salt, ScryptParams params,
                     std::span<std::uint8_t> out);

// The window command set_unattended_password {password}: replaces the file with a fresh
// salt and hash. Rejections: the shell's argument texts, "Parola en az 4 karakter olmalı",
// or the system's error text. The lockout is not touched.
Status set_unattended_password(const std::filesystem::path& config_dir, const Json& args);

// Failed attempts per viewer id and for the whole device. Each attempt is counted as a
// failure before its check runs and given back on success, so parallel guesses of one
// viewer id cannot all slip past the limit.
class PasswordLockout {
 public:
  static constexpr std::uint32_t kMaxFailures = 5;
  static constexpr std::chrono::seconds kLockFor{900};
  // All viewer ids together: at most this many failures in any window of kDeviceWindow.
  static constexpr std::size_t kDeviceBudget = 20;
  static constexpr std::chrono::seconds kDeviceWindow{900};

  struct Attempt {
    std::string viewer_id;
    Clock::SteadyTime at;
  };

  // Nothing when the attempt must be answered "busy"; else the attempt, already counted.
  std::optional<Attempt> begin(std::string_view viewer_id, Clock::SteadyTime now);
  // The attempt matched: its viewer id starts afresh and the failure is given back.
  void succeeded(const Attempt& attempt);

  std::size_t tracked_viewers() const;

 private:
  struct Entry {
    std::uint32_t failures = 0;
    std::optional<Clock::SteadyTime> locked_until;
    Clock::SteadyTime last_failure{};
  };
  void prune(Clock::SteadyTime now);

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::deque<Clock::SteadyTime> device_failures_;  // oldest first
};

// The process-wide lockout.
PasswordLockout& password_lockout();

// Success, or the reject reason: "busy", "no_password", "bad_password" or the system's
// error text when the file cannot be read. Never fails otherwise.
Status check_unattended_password(const std::filesystem::path& config_dir, std::string_view attempt,
                                 std::string_view viewer_id, Clock& clock);
Status check_unattended_password(const std::filesystem::path& config_dir, std::string_view attempt,
                                 std::string_view viewer_id, Clock& clock, PasswordLockout& lockout);

// How often a check has read the password file in this process (a busy answer never does).
std::uint64_t unattended_password_reads();

}  // namespace quelbrin
