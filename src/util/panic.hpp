#pragma once
// Fatal errors: an unrecoverable failure ends the work of the thread it happens in.
// `fatal()` raises one with its source location and a backtrace taken on the spot; the
// thread wrapper (util/thread.hpp) catches it, runs the panic hook and records it for
// whoever joins the thread. On the main thread it ends the process with exit code 101.
#include <exception>
#include <functional>
#include <source_location>
#include <string>

namespace quelbrin {

inline constexpr int kPanicExitCode = 101;

struct PanicInfo {
  std::string thread_name;
  std::string message;  // may be empty
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::string backtrace;
};

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message, std::source_location loc = std::source_location::current());
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return loc_; }
  const std::string& backtrace() const { return backtrace_; }

 private:
  std::string message_;
  std::source_location loc_;
  std::string backtrace_;
};

[[noreturn]] void fatal(std::string message, std::source_location loc = std::source_location::current());

// "panicked at {file}:{line}:{column}", then ":\n{message}" when there is a message.
std::string write_panic_message(const PanicInfo& info);

// A multi-line list of the calling thread's stack frames.
std::string capture_backtrace(int skip = 1);

using PanicHook = std::function<void(const PanicInfo&)>;
// The installed hook; initially the default report on standard error.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
void run_panic_hook(const PanicInfo& info);

// Turns whatever a thread body threw into the panic description.
PanicInfo panic_info_from(std::exception_ptr ep, std::string thread_name);

// The name given to the calling thread: "main" for the main thread, "?" when unnamed.
std::string current_thread_name();
void set_current_thread_name(std::string name);

}  // namespace quelbrin
