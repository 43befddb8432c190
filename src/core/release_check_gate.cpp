#include "core/release_check_gate.hpp"

#include <utility>

namespace quelbrin {

bool ReleaseCheckGate::arm(const SignalSender& tx) {
  std::lock_guard lk(mu_);
  if (armed_) {
    if (!running_) newest_ = tx;
    return false;
  }
  armed_ = true;
  running_ = false;
  newest_ = tx;
  return true;
}

SignalSender ReleaseCheckGate::begin() {
  std::lock_guard lk(mu_);
  running_ = true;
  SignalSender tx = newest_ ? std::move(*newest_) : SignalSender{};
  newest_.reset();
  return tx;
}

void ReleaseCheckGate::finish() {
  std::lock_guard lk(mu_);
  armed_ = false;
  running_ = false;
  newest_.reset();
}

}  // namespace quelbrin
