#pragma once
// A request the caller must never wait for: it runs on a helper thread of its own, one at a
// time. The input and capture threads ask the service for the secure-desktop worker this
// way, so a service that accepts and never answers can hold neither the viewer's input nor
// the video.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "util/thread.hpp"

namespace quelbrin {

class BackgroundRequest {
 public:
  // `request` blocks for as long as its own bounds allow; it runs on the helper thread.
  // `log_target` is the caller's, for the one line a helper that cannot start leaves.
  BackgroundRequest(std::function<void()> request, const char* log_target);
  // Waits for a request still running (it ends within its own bounds); one not yet begun is
  // dropped.
  ~BackgroundRequest();
  BackgroundRequest(const BackgroundRequest&) = delete;
  BackgroundRequest& operator=(const BackgroundRequest&) = delete;

  // Starts the request and returns at once. False when one is still under way: asks that
  // come meanwhile are covered by it, so they neither queue up nor take threads.
  bool ask();

 private:
  void serve();

  std::function<void()> request_;
  const char* log_target_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool running_ = false;
  bool ending_ = false;
  Thread helper_;  // started by the first ask
};

}  // namespace quelbrin
