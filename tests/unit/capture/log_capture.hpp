#pragma once
// Collects the log lines written while it lives, for tests that check a warning or info.
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "util/clock.hpp"
#include "util/log.hpp"

namespace quelbrin::testing {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    log::uninstall_for_tests();
    log::install(std::make_unique<log::Logger>(::dup(::fileno(file_)), log::Filter::parse("trace"), false, real_clock()));
  }
  ~LogCapture() {
    log::uninstall_for_tests();
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    const int fd = ::fileno(file_);
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }
  bool has(const std::string& piece) const { return text().find(piece) != std::string::npos; }

 private:
  std::FILE* file_;
};

}  // namespace quelbrin::testing
