#pragma once
// The synchronous file work of a transfer. Errors are the I/O form of the system's text:
// "No space left on device (os error 28)".
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace quelbrin::transfer {

class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~OpenFile() { close(); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void close();
  // Appends all of `bytes`, retrying interrupted and short writes.
  Status write_all(std::string_view bytes);
  // One read of at most `buffer.size()` bytes; 0 at the end of the file.
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer);

 private:
  int fd_ = -1;
};

// A new file for writing. It never replaces or follows anything already at `path`, so a
// name picked as free cannot be turned into another file by a link placed meanwhile.
Result<OpenFile> create_new_file(const std::filesystem::path& path);
Result<OpenFile> open_for_reading(const std::filesystem::path& path);
// The length of the file at `path`, links followed.
Result<std::uint64_t> file_length(const std::filesystem::path& path);
Status create_folders(const std::filesystem::path& path);
// Failures are of no interest to any caller.
void remove_file(const std::filesystem::path& path);

}  // namespace quelbrin::transfer
