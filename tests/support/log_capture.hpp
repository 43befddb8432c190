#pragma once
// Installs a process-wide logger (each test runs in a process of its own) writing into a
// private temporary file, so a test can read back the lines it caused.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "util/clock.hpp"
#include "util/log.hpp"

namespace quelbrin::testing {

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "trace") : file_(std::tmpfile()) {
    if (file_ == nullptr) {
      ADD_FAILURE() << "no temporary file for the log";
      return;
    }
    EXPECT_TRUE(log::install(
        std::make_unique<log::Logger>(::dup(::fileno(file_)), log::Filter::parse(filter), false, clock_)));
  }
  ~LogCapture() {
    log::uninstall_for_tests();
    if (file_ != nullptr) std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged while this capture lived.
  std::string text() const {
    std::string out;
    if (file_ == nullptr) return out;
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
  // What was logged since the last call.
  std::string take() {
    std::string all = text();
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

 private:
  std::FILE* file_;
  ManualClock clock_;
  std::size_t seen_ = 0;
};

}  // namespace quelbrin::testing
