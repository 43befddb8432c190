#pragma once
// A clipboard and a change watch for tests. The clipboard holds a text or fails every read
// with a given error; the watch hands out changes the test reports and can tell when its
// waiter has handled all of them.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"

namespace quelbrin::platform::fake {

class FakeClipboard final : public Clipboard {
 public:
  void set_text(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    read_error_.reset();
  }
  // Every read fails with `error` until the next set_text.
  void fail_reads(std::string error) {
    std::lock_guard lock(mu_);
    read_error_ = std::move(error);
  }
  void fail_writes(std::string error) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(error);
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  Result<std::string> read_text() override {
    std::lock_guard lock(mu_);
    if (read_error_) return make_error(*read_error_);
    return text_;
  }
  Status write_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    writes_.push_back(text);
    if (write_error_) return make_error(*write_error_);
    text_ = text;
    read_error_.reset();
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::optional<std::string> read_error_;
  std::optional<std::string> write_error_;
  std::vector<std::string> writes_;
};

class FakeClipboardWatch final : public ClipboardWatch {
 public:
  void report_change() {
    std::lock_guard lock(mu_);
    ++pending_;
    cv_.notify_all();
  }
  // True once every reported change has been taken and the waiter is back in wait_change.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pending_ == 0 && waiting_; });
  }

  ClipboardEvent wait_change() override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_ || pending_ > 0; });
    waiting_ = false;
    if (stopped_) return ClipboardEvent::Stopped;
    --pending_;
    return ClipboardEvent::Changed;
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool waiting_ = false;
  bool stopped_ = false;
};

}  // namespace quelbrin::platform::fake
