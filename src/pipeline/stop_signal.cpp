#include "pipeline/stop_signal.hpp"

namespace quelbrin::pipeline {

StopSender::StopSender(std::shared_ptr<detail::StopState> s) : s_(std::move(s)) {
  if (!s_) return;
  std::unique_lock lk(s_->mu);
  ++s_->senders;
}

StopSender::StopSender(const StopSender& o) : StopSender(o.s_) {}

StopSender::~StopSender() {
  if (!s_) return;
  {
    std::unique_lock lk(s_->mu);
    if (--s_->senders == 0) s_->closed = true;
  }
  std::lock_guard wl(s_->wait_mu);
  s_->cv.notify_all();
}

void StopSender::raise() const {
  if (!s_) return;
  {
    std::unique_lock lk(s_->mu);
    if (s_->receivers == 0) return;
    s_->value = true;
  }
  std::lock_guard wl(s_->wait_mu);
  s_->cv.notify_all();
}

StopReceiver StopSender::subscribe() const { return StopReceiver(s_); }

StopReceiver::StopReceiver(std::shared_ptr<detail::StopState> s) : s_(std::move(s)) {
  if (!s_) return;
  std::unique_lock lk(s_->mu);
  ++s_->receivers;
}

StopReceiver::StopReceiver(const StopReceiver& o) : StopReceiver(o.s_) {}

StopReceiver::~StopReceiver() {
  if (!s_) return;
  std::unique_lock lk(s_->mu);
  --s_->receivers;
}

bool StopReceiver::raised() const {
  if (!s_) return false;
  std::shared_lock lk(s_->mu);
  return s_->value;
}

bool StopReceiver::closed() const {
  if (!s_) return true;
  std::shared_lock lk(s_->mu);
  return s_->closed;
}

bool StopReceiver::wait_for(std::chrono::milliseconds timeout) const {
  if (!s_) return false;
  std::unique_lock wl(s_->wait_mu);
  return s_->cv.wait_for(wl, timeout, [&] { return raised(); });
}

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto s = std::make_shared<detail::StopState>();
  StopSender tx(s);
  StopReceiver rx(s);
  return {std::move(tx), std::move(rx)};
}

}  // namespace quelbrin::pipeline
