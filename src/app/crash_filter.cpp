#include "app/crash_filter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/entry_points.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"

namespace quelbrin {

namespace {

constexpr const char* kNoRecordText = "YEREL COKME (yakalanmamis istisna)";
// Below a stack's lowest address the kernel keeps a gap and threads a guard page; a fault
// there is a stack that ran out. The main thread's lowest address is where it may grow
// to, so a fault a little above it counts as well.
constexpr std::uintptr_t kGuardWindowBelow = 1024 * 1024;
constexpr std::uintptr_t kGuardWindowAbove = 64 * 1024;

struct Writer {
  char* out;
  std::size_t cap;
  std::size_t n = 0;
  void put(char c) {
    if (n < cap) out[n++] = c;
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
  void put(const char* s, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) put(s[i]);
  }
  void hex(std::uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) put("0123456789ABCDEF"[(v >> (4 * i)) & 0xF]);
  }
  void dec(std::uint64_t v) {
    char tmp[24];
    int k = 0;
    do {
      tmp[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k > 0) put(tmp[--k]);
  }
};

bool parse_hex(const char*& p, const char* end, std::uintptr_t& v) {
  v = 0;
  const char* start = p;
  while (p < end) {
    char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else break;
    v = (v << 4) | d;
    ++p;
  }
  return p != start;
}

// One line of /proc/self/maps: 0 when it does not hold `address`, 1 with the path copied,
// -1 when it holds the address but names no file that fits.
int match_maps_line(const char* line, std::size_t len, bool truncated, std::uintptr_t address, char* out,
                    std::size_t cap) {
  const char* p = line;
  const char* end = line + len;
  std::uintptr_t lo = 0, hi = 0;
  if (!parse_hex(p, end, lo) || p >= end || *p != '-') return 0;
  ++p;
  if (!parse_hex(p, end, hi)) return 0;
  if (address < lo || address >= hi) return 0;
  // Permissions, offset, device and inode, then the path.
  for (int field = 0; field < 4; ++field) {
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  if (truncated || p >= end || *p != '/') return -1;
  std::size_t path_len = static_cast<std::size_t>(end - p);
  if (path_len + 1 > cap) return -1;
  std::memcpy(out, p, path_len);
  out[path_len] = '\0';
  return 1;
}

std::uintptr_t instruction_address(void* context, const siginfo_t* info) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc) return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uc) return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
#endif
  return reinterpret_cast<std::uintptr_t>(info->si_addr);
}

// Filled once at start-up; the handler only reads it.
char g_crash_log_path[4096];

void on_crash(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  char text[1536];
  std::size_t text_len = 0;
  if (!info) {
    text_len = std::min(std::strlen(kNoRecordText), sizeof text);
    std::memcpy(text, kNoRecordText, text_len);
  } else {
    std::uintptr_t ip = instruction_address(context, info);
    bool guard = sig == SIGSEGV && on_stack_guard(reinterpret_cast<std::uintptr_t>(info->si_addr),
                                                  current_stack_bounds());
    char module[1024];
    bool have_module = ip != 0 && find_module(ip, module, sizeof module);
    text_len = format_crash_text(text, sizeof text, crash_code(sig, info->si_code, guard), ip,
                                 have_module ? module : "");
  }

  if (g_crash_log_path[0] != '\0') {
    int fd = ::open(g_crash_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      char line[1600];
      std::size_t n = format_crash_line(line, sizeof line, now.tv_sec, text, text_len);
      const char* p = line;
      while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        n -= static_cast<std::size_t>(w);
      }
      ::close(fd);
    }
  }
  log::write_signal_safe(log::Level::Error, log::target::kService, std::string_view(text, text_len));
  errno = saved_errno;
  // SA_RESETHAND put the default action back; the signal, blocked while this runs, ends
  // the process as it would have without the filter (core dump, exit status).
  ::raise(sig);
}

}  // namespace

const char* crash_code_name(std::uint32_t code) noexcept {
  switch (code) {
    case 0xC0000005: return "ERISIM IHLALI";
    case 0xC000001D: return "GECERSIZ KOMUT";
    case 0xC0000025: return "DEVAM EDILEMEZ ISTISNA";
    case 0xC000008E: return "SIFIRA BOLME (float)";
    case 0xC0000094: return "SIFIRA BOLME (int)";
    case 0xC00000FD: return "YIGIN TASMASI";
    case 0xC0000374: return "HEAP BOZULMASI";
    case 0xC0000409: return "YIGIN TAMPON TASMASI";
    default: return "?";
  }
}

CrashCode crash_code(int sig, int si_code, bool stack_guard) noexcept {
  std::uint32_t code = 0xC0000005;
  switch (sig) {
    case SIGSEGV: code = stack_guard ? 0xC00000FD : 0xC0000005; break;
    case SIGBUS: code = 0xC0000005; break;
    case SIGILL: code = 0xC000001D; break;
    case SIGABRT: code = 0xC0000409; break;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: code = 0xC0000094; break;
        case FPE_INTOVF: code = 0xC0000095; break;
        case FPE_FLTDIV: code = 0xC000008E; break;
        case FPE_FLTOVF: code = 0xC0000091; break;
        case FPE_FLTUND: code = 0xC0000093; break;
        case FPE_FLTRES: code = 0xC000008F; break;
        case FPE_FLTSUB: code = 0xC000008C; break;
        default: code = 0xC0000090; break;
      }
      break;
    default: break;
  }
  return CrashCode{code, crash_code_name(code)};
}

bool on_stack_guard(std::uintptr_t address, const StackBounds& bounds) noexcept {
  if (bounds.low == 0) return false;
  std::uintptr_t below = std::max<std::uintptr_t>(kGuardWindowBelow, bounds.guard);
  std::uintptr_t from = bounds.low > below ? bounds.low - below : 0;
  return address >= from && address < bounds.low + kGuardWindowAbove;
}

std::size_t format_crash_text(char* out, std::size_t cap, CrashCode code, std::uint64_t address,
                              const char* module) noexcept {
  Writer w{out, cap};
  w.put("YEREL COKME: kod=0x");
  w.hex(code.code, 8);
  w.put(" (");
  w.put(code.name);
  w.put(") adres=0x");
  w.hex(address, 16);
  if (module && *module) {
    w.put(" modul=");
    w.put(module);
  }
  return w.n;
}

std::size_t format_crash_line(char* out, std::size_t cap, std::int64_t epoch, const char* text,
                              std::size_t text_len) noexcept {
  Writer w{out, cap};
  w.put("[epoch ");
  w.dec(epoch < 0 ? 0 : static_cast<std::uint64_t>(epoch));
  w.put("] ");
  w.put(text, text_len);
  if (w.n == cap && cap > 0) --w.n;
  w.put('\n');
  return w.n;
}

bool find_module(std::uintptr_t address, char* out, std::size_t cap) noexcept {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  char line[1280];
  std::size_t len = 0;
  bool truncated = false;
  int result = 0;
  while (result == 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && result == 0; ++i) {
      char c = buf[i];
      if (c == '\n') {
        result = match_maps_line(line, len, truncated, address, out, cap);
        len = 0;
        truncated = false;
      } else if (len < sizeof line) {
        line[len++] = c;
      } else {
        truncated = true;
      }
    }
  }
  ::close(fd);
  return result > 0;
}

void install_crash_filter() {
  // The main thread's own; every other thread of the agent gets one from spawn_thread.
  static ThreadSignalStack main_thread_stack;

  // The logger's start-up has made the folder; the filter only names the file.
  std::string path = (platform::program_data_dir() / "crash.log").string();
  if (path.size() < sizeof g_crash_log_path) {
    std::memcpy(g_crash_log_path, path.c_str(), path.size() + 1);
  }

  struct sigaction sa {};
  sa.sa_sigaction = on_crash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace quelbrin
