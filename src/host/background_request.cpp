#include "host/background_request.hpp"

#include <utility>

#include "util/log.hpp"

namespace quelbrin::host {

BackgroundRequest::BackgroundRequest(std::function<void()> request) : request_(std::move(request)) {}

BackgroundRequest::~BackgroundRequest() {
  {
    std::lock_guard lk(mu_);
    ending_ = true;
    pending_ = false;
  }
  cv_.notify_all();
  if (helper_.joinable()) (void)helper_.join();
}

bool BackgroundRequest::ask() {
  std::lock_guard lk(mu_);
  if (pending_ || running_ || ending_) return false;
  if (!helper_.joinable()) {
    auto t = spawn_thread("quelbrin-svc-ask", [this] { serve(); });
    if (!t) {
      log::debug(log::target::kInput, "servis isteği başlatılamadı: {}", t.error());
      return false;
    }
    helper_ = std::move(t).value();
  }
  pending_ = true;
  cv_.notify_all();
  return true;
}

void BackgroundRequest::serve() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return pending_ || ending_; });
    if (!pending_) return;
    pending_ = false;
    running_ = true;
    lk.unlock();
    request_();
    lk.lock();
    running_ = false;
  }
}

}  // namespace quelbrin::host
