#pragma once
// The process-wide logger: one file per process role, one line per record,
//   "[2025-03-01T09:15:02Z INFO  quelbrin_agent_lib] message\n"
// with continuation lines of a message indented by four spaces. Until `init_logging`
// succeeds every call is a no-op; a disabled level costs one comparison.
//
// Whoever reads the file may do so in a terminal, and part of what is logged comes from
// the server and the viewers: every other control character of a message is written
// escaped ("\x1b", "\u009b", an invalid byte as "\xff"), a value from outside is logged
// through `outside()` so that it costs at most a few hundred bytes, and the file is the
// user's own (0600) and rotated by size.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/clock.hpp"
#include "util/panic.hpp"

namespace quelbrin::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Environment variables read by init_logging.
inline constexpr const char* kFilterVar = "QUELBRIN_LOG";
inline constexpr const char* kStyleVar = "QUELBRIN_LOG_STYLE";

// Log targets: the module path of the code that writes the record.
namespace target {
inline constexpr const char* kLib = "quelbrin_agent_lib";
inline constexpr const char* kSecureWorker = "quelbrin_agent_lib::secure_worker";
inline constexpr const char* kService = "quelbrin_agent_lib::service";
inline constexpr const char* kSignaling = "quelbrin_agent_lib::signaling";
inline constexpr const char* kStreamPrefs = "quelbrin_agent_lib::stream_prefs";
inline constexpr const char* kPipeline = "quelbrin_agent_lib::pipeline";
inline constexpr const char* kPipelineMetrics = "quelbrin_agent_lib::pipeline::metrics";
inline constexpr const char* kCapture = "quelbrin_agent_lib::capture";
inline constexpr const char* kCaptureDxgi = "quelbrin_agent_lib::capture::dxgi";
inline constexpr const char* kEncode = "quelbrin_agent_lib::encode";
inline constexpr const char* kEncodeCodec = "quelbrin_agent_lib::encode::codec";
inline constexpr const char* kEncodeMf = "quelbrin_agent_lib::encode::mf";
inline constexpr const char* kSessionManager = "quelbrin_agent_lib::session_manager";
inline constexpr const char* kWebRtcSession = "quelbrin_agent_lib::webrtc_session";
inline constexpr const char* kDiscovery = "quelbrin_agent_lib::discovery";
inline constexpr const char* kUpdate = "quelbrin_agent_lib::update";
inline constexpr const char* kInput = "quelbrin_agent_lib::input";
inline constexpr const char* kClipboard = "quelbrin_agent_lib::clipboard";
inline constexpr const char* kSas = "quelbrin_agent_lib::sas";
inline constexpr const char* kFileTransfer = "quelbrin_agent_lib::file_transfer";
inline constexpr const char* kPassword = "quelbrin_agent_lib::password";
inline constexpr const char* kPageBridge = "quelbrin_agent_lib::page_bridge";
}  // namespace target

// A value that came from outside the agent (server frames, viewer ids, names, texts of
// files): at most this many bytes of it are logged, cut at a character boundary.
inline constexpr std::size_t kOutsideValueBytes = 256;
// Any one message is cut at this size, whatever it holds.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// A log file that reaches this size is renamed to "{file}.1" (replacing an older one) and
// started again.
inline constexpr std::uint64_t kRotateBytes = 10 * 1024 * 1024;

struct Outside {
  std::string_view text;
};
// For a format argument: `log::info(t, "hangup: {}", log::outside(from))`.
inline Outside outside(std::string_view text) { return Outside{text}; }
// `text` as `outside` logs it: whole when short, else its first bytes and "…[N bayt, kesildi]".
std::string capped(std::string_view text, std::size_t max_bytes = kOutsideValueBytes);

std::string_view level_name(Level l);  // "ERROR", "WARN", ... (unpadded)
std::optional<Level> parse_level(std::string_view word);  // case-insensitive; "off" too

// The level filter: comma-separated directives, each a level (the default) or
// "target=level" (a bare target means trace), and an optional "/pattern" after them that
// a message must match. The most specific (longest) matching target prefix decides.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };
  // Problems are collected in `warnings` and the bad directives skipped.
  static Filter parse(std::string_view text, std::vector<std::string>* warnings = nullptr);
  bool enabled(Level level, std::string_view target) const;
  bool matches(std::string_view message) const;
  bool has_pattern() const { return pattern_.has_value(); }
  Level max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
  std::optional<std::regex> pattern_;
};

// Formats one whole record, line end included.
std::string format_record(Clock::SystemTime when, Level level, std::string_view target, std::string_view message,
                          bool colour);

class Logger {
 public:
  // With a `path`, the file open on `fd` is rotated once it reaches `rotate_bytes`.
  Logger(int fd, Filter filter, bool colour, Clock& clock, std::filesystem::path path = {},
         std::uint64_t rotate_bytes = kRotateBytes);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  void write(Level level, std::string_view target, std::string_view message);
  Level max_level() const { return filter_.max_level(); }
  // For a fatal-signal handler: no lock, no heap, write(2) only; real time for the stamp.
  // A filter with a pattern cannot be applied there, so such a logger writes nothing.
  void write_signal_safe(Level level, const char* target, std::string_view message) const noexcept;

 private:
  void rotate_if_due();

  // The descriptor number stays the same for the life of the logger: a rotation puts the
  // new file under it with dup2, so a signal handler never writes to a closed descriptor.
  int fd_;
  Filter filter_;
  bool colour_;
  Clock& clock_;
  std::filesystem::path path_;
  std::uint64_t rotate_bytes_;
  std::uint64_t size_ = 0;
  std::mutex mu_;
};

// The process-wide maximum level: Off until a logger is installed.
extern std::atomic<Level> g_max_level;

// Opens {folder}/{role}.log for appending and installs the logger, once per process; the
// roles pass the program data folder. A second call, or a file that cannot be opened,
// leaves things as they are.
void init_logging(std::string_view role, const std::filesystem::path& folder);
// Installs a logger directly (tests); false when one is installed already.
bool install(std::unique_ptr<Logger> logger);
// Removes the installed logger (tests only).
void uninstall_for_tests();

void write(Level level, std::string_view target, std::string_view message);
// The installed logger's `write_signal_safe`; nothing when none is installed.
void write_signal_safe(Level level, const char* target, std::string_view message) noexcept;

inline bool on(Level level) {
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(g_max_level.load(std::memory_order_relaxed));
}

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (!on(level)) return;
  write(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Error, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(Level::Trace, target, f, std::forward<A>(a)...);
}

// The fatal-error report of the desktop agent: writes "PANIC [{}]: {}\n{}" at error level
// and then runs the hook that was installed before it.
void install_panic_hook();
std::string panic_line(const PanicInfo& info);

}  // namespace quelbrin::log

template <>
struct fmt::formatter<quelbrin::log::Outside> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quelbrin::log::Outside& v, Context& ctx) const {
    if (v.text.size() <= quelbrin::log::kOutsideValueBytes) return fmt::formatter<std::string_view>::format(v.text, ctx);
    return fmt::formatter<std::string_view>::format(quelbrin::log::capped(v.text), ctx);
  }
};
