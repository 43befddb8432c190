#pragma once
// The desktop agent's last-resort crash report: one line in crash.log and one error line
// in the log for a signal that ends the process, written from the signal handler with
// async-signal-safe calls only, before the signal's default action runs.
//
// The line carries the code and name that the same crash has on the agent's other
// platform, so that reports read alike there and here:
//   SIGSEGV, SIGBUS                      0xC0000005 ERISIM IHLALI
//   SIGSEGV on a thread's stack guard    0xC00000FD YIGIN TASMASI
//   SIGILL                               0xC000001D GECERSIZ KOMUT
//   SIGFPE integer divide by zero        0xC0000094 SIFIRA BOLME (int)
//   SIGFPE float divide by zero          0xC000008E SIFIRA BOLME (float)
//   SIGFPE, other kinds                  their own codes, named "?"
//   SIGABRT (abort, failed checks)       0xC0000409 YIGIN TAMPON TASMASI
#include <cstddef>
#include <cstdint>

#include "util/signal_stack.hpp"

namespace quelbrin {

struct CrashCode {
  std::uint32_t code;
  const char* name;
};

// The name of a crash code; "?" for any code without one.
const char* crash_code_name(std::uint32_t code) noexcept;
// The crash code for a signal with its si_code; `on_stack_guard` for a fault that lies in
// the guard area below the crashing thread's stack.
CrashCode crash_code(int sig, int si_code, bool on_stack_guard) noexcept;
// Whether a fault at `address` hit the guard area below the stack of `bounds`.
bool on_stack_guard(std::uintptr_t address, const StackBounds& bounds) noexcept;

// "YEREL COKME: kod=0x{:08X} ({}) adres=0x{:016X}" and " modul={}" when `module` is not
// empty, into `out` (never more than `cap` bytes, no terminating NUL). Returns the length.
std::size_t format_crash_text(char* out, std::size_t cap, CrashCode code, std::uint64_t address,
                              const char* module) noexcept;
// "[epoch {}] {}\n".
std::size_t format_crash_line(char* out, std::size_t cap, std::int64_t epoch, const char* text,
                              std::size_t text_len) noexcept;

// The path of the mapped file that holds `address`, from /proc/self/maps, into `out` (NUL
// terminated). False when no file holds it (anonymous memory, generated code) or its path
// does not fit.
bool find_module(std::uintptr_t address, char* out, std::size_t cap) noexcept;

}  // namespace quelbrin
