#include "util/log.hpp"
#include "util/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "util/env.hpp"

namespace quelbrin::log {

std::atomic<Level> g_max_level{Level::Off};

namespace {

std::mutex g_install_mu;
std::unique_ptr<Logger> g_logger;  // written once under g_install_mu, then only read
std::atomic<Logger*> g_logger_ptr{nullptr};
std::mutex g_file_path_mu;
std::optional<std::filesystem::path> g_file_path;  // of the logger init_logging installed

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

const char* level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
    default: return "";
  }
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view word) {
  std::string w = lower(word);
  if (w == "off") return Level::Off;
  if (w == "error") return Level::Error;
  if (w == "warn") return Level::Warn;
  if (w == "info") return Level::Info;
  if (w == "debug") return Level::Debug;
  if (w == "trace") return Level::Trace;
  return std::nullopt;
}

Filter Filter::parse(std::string_view text, std::vector<std::string>* warnings) {
  Filter f;
  std::string_view mods = text;
  std::optional<std::string_view> pattern;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    mods = text.substr(0, slash);
    pattern = text.substr(slash + 1);
  }
  auto warn = [&](std::string msg) {
    if (warnings) warnings->push_back(std::move(msg));
  };
  while (!mods.empty()) {
    auto comma = mods.find(',');
    std::string_view part = trim(mods.substr(0, comma));
    mods = comma == std::string_view::npos ? std::string_view() : mods.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(part)) {
        f.directives_.push_back({"", *l});
      } else {
        f.directives_.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    std::string_view name = trim(part.substr(0, eq));
    std::string_view lvl = trim(part.substr(eq + 1));
    if (part.find('=', eq + 1) != std::string_view::npos) {
      warn(fmt::format("invalid logging spec '{}', ignoring it (too many '=')", part));
      continue;
    }
    auto l = lvl.empty() ? std::optional<Level>(Level::Trace) : parse_level(lvl);
    if (!l) {
      warn(fmt::format("invalid logging spec '{}', ignoring it", lvl));
      continue;
    }
    f.directives_.push_back({std::string(name), *l});
  }
  if (f.directives_.empty()) f.directives_.push_back({"", Level::Error});
  // Later directives of the same target win; keep the longest target first.
  std::vector<Directive> dedup;
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    bool seen = false;
    for (auto& d : dedup) seen = seen || d.target == it->target;
    if (!seen) dedup.push_back(*it);
  }
  std::stable_sort(dedup.begin(), dedup.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(dedup);
  if (pattern && !pattern->empty()) {
    try {
      f.pattern_.emplace(std::string(*pattern));
    } catch (const std::regex_error& e) {
      warn(fmt::format("invalid regex filter - {}", e.what()));
    }
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) {
      return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(d.level);
    }
  }
  return false;
}

bool Filter::matches(std::string_view message) const {
  if (!pattern_) return true;
  return std::regex_search(message.begin(), message.end(), *pattern_);
}

Level Filter::max_level() const {
  Level m = Level::Off;
  for (const auto& d : directives_) {
    if (static_cast<std::uint8_t>(d.level) > static_cast<std::uint8_t>(m)) m = d.level;
  }
  return m;
}

namespace {

// Where escaped text goes: a growing string, or a fixed buffer that drops what does not fit.
struct StringSink {
  std::string& out;
  void put(char c) { out += c; }
  void put(std::string_view s) { out += s; }
};

struct BufferSink {
  char* p;
  std::size_t cap;
  std::size_t n = 0;
  void put(char c) {
    if (n < cap) p[n++] = c;
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
};

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned lead = b(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (lead == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (lead == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (lead == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// How much of `text` fits in `max` bytes without splitting a character.
std::size_t cut_point(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut;
}

template <class Sink>
void put_hex_escape(Sink& out, const char* prefix, unsigned value, int digits) {
  out.put(prefix);
  for (int i = digits - 1; i >= 0; --i) out.put("0123456789abcdef"[(value >> (4 * i)) & 0xF]);
}

// The message as the file shows it: continuation lines indented, and no byte that a
// terminal would act on (C0 and C1 controls, DEL, bytes of no character).
template <class Sink>
void put_message(Sink& out, std::string_view message) {
  while (!message.empty()) {
    unsigned char c = static_cast<unsigned char>(message.front());
    if (c == '\n') {
      out.put("\n    ");
      message.remove_prefix(1);
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      put_hex_escape(out, "\\x", c, 2);
      message.remove_prefix(1);
      continue;
    }
    std::size_t n = utf8_sequence(message);
    if (n == 0) {
      put_hex_escape(out, "\\x", c, 2);
      message.remove_prefix(1);
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(message[1]) < 0xA0) {
      put_hex_escape(out, "\\u00", static_cast<unsigned char>(message[1]), 2);
    } else {
      out.put(message.substr(0, n));
    }
    message.remove_prefix(n);
  }
}

template <class Sink>
void put_cut_marker(Sink& out, std::size_t total) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + total % 10);
    total /= 10;
  } while (total != 0);
  out.put("…[");
  while (n > 0) out.put(digits[--n]);
  out.put(" bayt, kesildi]");
}

template <class Sink>
void put_record(Sink& out, const char* stamp, Level level, std::string_view target, std::string_view message,
                bool colour) {
  out.put('[');
  out.put(stamp);
  out.put(' ');
  std::string_view name = level_name(level);
  if (colour) out.put(level_colour(level));
  out.put(name);
  for (std::size_t i = name.size(); i < 5; ++i) out.put(' ');
  if (colour) out.put("\x1b[0m");
  out.put(' ');
  out.put(target);
  out.put("] ");
  std::size_t keep = cut_point(message, kMaxMessageBytes);
  put_message(out, message.substr(0, keep));
  if (keep < message.size()) put_cut_marker(out, message.size());
  out.put('\n');
}

// UTC "YYYY-MM-DDTHH:MM:SSZ" from seconds since 1970 without the C library's time
// functions, which a signal handler may not call.
void utc_stamp(std::int64_t secs, char out[32]) {
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  // Civil date from a day count (the proleptic Gregorian calendar).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  auto put = [&](std::size_t at, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(0, y < 0 ? 0 : y, 4);
  out[4] = '-';
  put(5, m, 2);
  out[7] = '-';
  put(8, d, 2);
  out[10] = 'T';
  put(11, rem / 3600, 2);
  out[13] = ':';
  put(14, rem / 60 % 60, 2);
  out[16] = ':';
  put(17, rem % 60, 2);
  out[19] = 'Z';
  out[20] = '\0';
}

bool write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

int open_log_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A file of an earlier run may have been made readable for everyone.
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace

std::string capped(std::string_view text, std::size_t max_bytes) {
  std::size_t keep = cut_point(text, max_bytes);
  if (keep == text.size()) return std::string(text);
  std::string out(text.substr(0, keep));
  StringSink sink{out};
  put_cut_marker(sink, text.size());
  return out;
}

std::string format_record(Clock::SystemTime when, Level level, std::string_view target, std::string_view message,
                          bool colour) {
  std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  char stamp[32];
  utc_stamp(secs, stamp);
  std::string out;
  out.reserve(48 + target.size() + std::min(message.size(), kMaxMessageBytes));
  StringSink sink{out};
  put_record(sink, stamp, level, target, message, colour);
  return out;
}

Logger::Logger(int fd, Filter filter, bool colour, Clock& clock, std::filesystem::path path,
               std::uint64_t rotate_bytes)
    : fd_(fd), filter_(std::move(filter)), colour_(colour), clock_(clock), path_(std::move(path)),
      rotate_bytes_(rotate_bytes) {
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
  if (!filter_.enabled(level, target) || !filter_.matches(message)) return;
  std::string line = format_record(clock_.system_now(), level, target, message, colour_);
  std::lock_guard lk(mu_);
  // O_APPEND and one write per record keep lines whole, also across processes. A failed
  // write loses the record; the caller is not told.
  if (!write_all(fd_, line.data(), line.size()) || path_.empty()) return;
  // The end of the file, other processes' records included: where O_APPEND left us.
  off_t end = ::lseek(fd_, 0, SEEK_CUR);
  size_ = end > 0 ? static_cast<std::uint64_t>(end) : size_ + line.size();
  rotate_if_due();
}

void Logger::rotate_if_due() {
  if (path_.empty() || rotate_bytes_ == 0 || size_ < rotate_bytes_) return;
  // Two processes of one role share the file: the lock on the full file lets one of them
  // rename it, and the other sees that the name has moved on and only opens the new file.
  (void)::flock(fd_, LOCK_EX);
  struct stat mine {}, named {};
  bool have_mine = ::fstat(fd_, &mine) == 0;
  bool still_named = have_mine && ::stat(path_.c_str(), &named) == 0 && named.st_ino == mine.st_ino &&
                     named.st_dev == mine.st_dev;
  if (still_named && static_cast<std::uint64_t>(mine.st_size) < rotate_bytes_) {
    size_ = static_cast<std::uint64_t>(mine.st_size);
    (void)::flock(fd_, LOCK_UN);
    return;
  }
  if (still_named) {
    auto older = path_;
    older += ".1";
    if (::rename(path_.c_str(), older.c_str()) != 0) {
      // Kept as it is; tried again after the next stretch of records.
      size_ = 0;
      (void)::flock(fd_, LOCK_UN);
      return;
    }
  }
  int fresh = open_log_file(path_);
  (void)::flock(fd_, LOCK_UN);
  if (fresh < 0) {
    size_ = 0;
    return;
  }
  if (fresh != fd_) {
    (void)::dup2(fresh, fd_);
    ::close(fresh);
    // dup2 clears close-on-exec on the copy.
    (void)::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  }
  struct stat now {};
  size_ = ::fstat(fd_, &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : 0;
}

void Logger::write_signal_safe(Level level, const char* target, std::string_view message) const noexcept {
  if (fd_ < 0 || filter_.has_pattern() || !filter_.enabled(level, target)) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char stamp[32];
  utc_stamp(now.tv_sec < 0 ? 0 : now.tv_sec, stamp);
  char line[2048];
  BufferSink sink{line, sizeof line - 1};
  put_record(sink, stamp, level, target, message.substr(0, sizeof line - 256), colour_);
  if (sink.n == sink.cap) line[sink.n - 1] = '\n';
  write_all(fd_, line, sink.n);
}

bool install(std::unique_ptr<Logger> logger) {
  std::lock_guard lk(g_install_mu);
  if (g_logger) return false;
  Level max = logger->max_level();
  g_logger = std::move(logger);
  g_logger_ptr.store(g_logger.get(), std::memory_order_release);
  g_max_level.store(max, std::memory_order_relaxed);
  return true;
}

void uninstall_for_tests() {
  std::lock_guard lk(g_install_mu);
  g_max_level.store(Level::Off);
  g_logger_ptr.store(nullptr);
  g_logger.reset();
  std::lock_guard path_lock(g_file_path_mu);
  g_file_path.reset();
}

void init_logging(std::string_view role, const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // the open below decides
  std::filesystem::path file = folder / (std::string(role) + ".log");
  int fd = open_log_file(file);
  if (fd < 0) return;

  std::vector<std::string> warnings;
  auto filter_text = env::text(kFilterVar);
  Filter filter = Filter::parse(filter_text ? *filter_text : "info", &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  auto style = env::text(kStyleVar);
  bool colour = style && *style == "always";
  if (!install(std::make_unique<Logger>(fd, std::move(filter), colour, real_clock(), file))) {
    // Already installed: the new logger (and its file) is dropped.
    return;
  }
  std::lock_guard lock(g_file_path_mu);
  g_file_path = file;
}

std::optional<std::filesystem::path> file_path() {
  std::lock_guard lock(g_file_path_mu);
  return g_file_path;
}

void write(Level level, std::string_view target, std::string_view message) {
  Logger* l = g_logger_ptr.load(std::memory_order_acquire);
  if (l) l->write(level, target, message);
}

void write_signal_safe(Level level, const char* target, std::string_view message) noexcept {
  const Logger* l = g_logger_ptr.load(std::memory_order_acquire);
  if (l) l->write_signal_safe(level, target, message);
}

std::string panic_line(const PanicInfo& info) {
  return fmt::format("PANIC [{}]: {}\n{}", info.thread_name, write_panic_message(info), info.backtrace);
}

void install_panic_hook() {
  PanicHook previous = take_panic_hook();
  set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    if (on(Level::Error)) write(Level::Error, target::kLib, panic_line(info));
    if (previous) previous(info);
  });
}

}  // namespace quelbrin::log
