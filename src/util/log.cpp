#include "util/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/paths.hpp"
#include "util/env.hpp"

namespace quelbrin::log {

std::atomic<Level> g_max_level{Level::Off};

namespace {

std::mutex g_install_mu;
std::unique_ptr<Logger> g_logger;  // written once under g_install_mu, then only read
std::atomic<Logger*> g_logger_ptr{nullptr};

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

std::string format_record(Clock::SystemTime when, Level level, std::string_view target, std::string_view message,
                          bool colour) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(when));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);

  std::string out;
  out.reserve(48 + target.size() + message.size());
  out += '[';
  out += stamp;
  out += ' ';
  std::string lvl = fmt::format("{:<5}", level_name(level));
  if (colour) {
    out += level_colour(level);
    out += lvl;
    out += "\x1b[0m";
  } else {
    out += lvl;
  }
  out += ' ';
  out += target;
  out += "] ";
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

Logger::Logger(int fd, Filter filter, bool colour, Clock& clock)
    : fd_(fd), filter_(std::move(filter)), colour_(colour), clock_(clock) {}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::write(Level level, std::string_view target, std::string_view message) {
  if (!filter_.enabled(level, target) || !filter_.matches(message)) return;
  std::string line = format_record(clock_.system_now(), level, target, message, colour_);
  std::lock_guard lk(mu_);
  // O_APPEND and one write per record keep lines whole, also across processes.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the record is lost; the caller is not told
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::filesystem::path log_folder() { return platform::program_data_dir(); }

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
}

void init_logging(std::string_view role) {
  std::filesystem::path folder = log_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // the open below decides
  std::filesystem::path file = folder / (std::string(role) + ".log");
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;

  std::vector<std::string> warnings;
  auto filter_text = env::text(kFilterVar);
  Filter filter = Filter::parse(filter_text ? *filter_text : "info", &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  auto style = env::text(kStyleVar);
  bool colour = style && *style == "always";
  if (!install(std::make_unique<Logger>(fd, std::move(filter), colour, real_clock()))) {
    // Already installed: the new logger (and its file) is dropped.
  }
}

void write(Level level, std::string_view target, std::string_view message) {
  Logger* l = g_logger_ptr.load(std::memory_order_acquire);
  if (l) l->write(level, target, message);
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
