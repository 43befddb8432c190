#pragma once
// A private folder per test, and a logger whose lines a test can read back.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/clock.hpp"
#include "util/log.hpp"

namespace quelbrin::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelbrin-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Installs a process-wide logger (each test runs in a process of its own) writing into a
// scratch file; `take` returns what was logged since the last call.
class LogCapture {
 public:
  explicit LogCapture(const char* filter = "trace") {
    path_ = dir_ / "log.txt";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(log::install(std::make_unique<log::Logger>(fd, log::Filter::parse(filter), false, clock_)));
  }
  ~LogCapture() { log::uninstall_for_tests(); }

  std::string take() {
    std::string all = read_file(path_);
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return fresh;
  }

 private:
  ScratchDir dir_;
  std::filesystem::path path_;
  ManualClock clock_;
  std::size_t seen_ = 0;
};

}  // namespace quelbrin::testing
