#include "util/panic.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace quelbrin {

namespace {

thread_local std::string t_thread_name;
std::mutex g_hook_mu;

void default_panic_report(const PanicInfo& info) {
  std::string text = fmt::format("thread '{}' {}\n", info.thread_name, write_panic_message(info));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

PanicHook& hook_slot() {
  static PanicHook hook = default_panic_report;
  return hook;
}

std::string demangle_frame(const char* raw) {
  // backtrace_symbols gives "binary(mangled+0xoff) [0xaddr]".
  std::string s(raw);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                              std::free);
  if (status != 0 || !out) return s;
  return s.substr(0, open + 1) + out.get() + s.substr(plus);
}

}  // namespace

FatalError::FatalError(std::string message, std::source_location loc)
    : message_(std::move(message)), loc_(loc), backtrace_(capture_backtrace(2)) {}

void fatal(std::string message, std::source_location loc) { throw FatalError(std::move(message), loc); }

std::string write_panic_message(const PanicInfo& info) {
  std::string out = fmt::format("panicked at {}:{}:{}", info.file, info.line, info.column);
  if (!info.message.empty()) {
    out += ":\n";
    out += info.message;
  }
  return out;
}

std::string capture_backtrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> syms(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = skip; i < n; ++i) {
    out += fmt::format("{:4}: {}", i - skip, syms ? demangle_frame(syms.get()[i]) : std::string("?"));
    if (i + 1 < n) out += '\n';
  }
  if (out.empty()) out = "<no frames>";
  return out;
}

PanicHook take_panic_hook() {
  std::lock_guard lk(g_hook_mu);
  return hook_slot();
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lk(g_hook_mu);
  hook_slot() = std::move(hook);
}

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook = take_panic_hook();
  if (hook) hook(info);
}

PanicInfo panic_info_from(std::exception_ptr ep, std::string thread_name) {
  PanicInfo info;
  info.thread_name = std::move(thread_name);
  try {
    std::rethrow_exception(ep);
  } catch (const FatalError& e) {
    info.message = e.message();
    info.file = e.location().file_name();
    info.line = e.location().line();
    info.column = e.location().column();
    info.backtrace = e.backtrace();
    return info;
  } catch (const std::exception& e) {
    info.message = e.what();
  } catch (...) {
    info.message = "unknown exception";
  }
  // Not raised through fatal(): the throw site is gone, so report where it was caught.
  auto here = std::source_location::current();
  info.file = here.file_name();
  info.line = here.line();
  info.column = here.column();
  info.backtrace = capture_backtrace(2);
  return info;
}

std::string current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  if (static_cast<pid_t>(::gettid()) == ::getpid()) return "main";
  return "?";
}

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }

}  // namespace quelbrin
