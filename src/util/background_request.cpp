#include "util/background_request.hpp"

#include <utility>

#include "util/log.hpp"

namespace quelbrin {

BackgroundRequest::BackgroundRequest(std::function<void()> request, const char* log_target)
    : request_(std::move(request)), log_target_(log_target) {}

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
      log::debug(log_target_, "servis isteği başlatılamadı: {}", t.error());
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

}  // namespace quelbrin
