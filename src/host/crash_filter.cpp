// Last-resort report of a crashing desktop agent: a line in crash.log, then the signal's
// default action. The handler runs on its own stack and uses async-signal-safe calls only.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>

#include "app/entry_points.hpp"
#include "platform/paths.hpp"
#include "util/log.hpp"

namespace quelbrin {

namespace {

int g_crash_fd = -1;

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Formats an unsigned number without allocating.
std::size_t put_hex(char* out, unsigned long v) {
  char tmp[2 * sizeof v];
  std::size_t n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

void on_crash(int sig, siginfo_t* info, void*) {
  if (g_crash_fd >= 0) {
    char line[160];
    std::size_t n = 0;
    const char* head = "crash: signal ";
    std::memcpy(line, head, std::strlen(head));
    n += std::strlen(head);
    const char* name = sigabbrev_np(sig);
    if (!name) name = "?";
    std::size_t ln = std::strlen(name);
    std::memcpy(line + n, "SIG", 3);
    n += 3;
    std::memcpy(line + n, name, ln);
    n += ln;
    const char* at = " at 0x";
    std::memcpy(line + n, at, 6);
    n += 6;
    n += put_hex(line + n, reinterpret_cast<unsigned long>(info ? info->si_addr : nullptr));
    line[n++] = '\n';
    write_all(g_crash_fd, line, n);
  }
  // Let the default action run (core dump, exit status) as if nothing had intervened.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void install_crash_filter() {
  std::error_code ec;
  auto folder = platform::program_data_dir();
  std::filesystem::create_directories(folder, ec);
  g_crash_fd = ::open((folder / "crash.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = on_crash;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
}

}  // namespace quelbrin
