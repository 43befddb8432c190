#pragma once
// One post-registration release check at a time. A registration that comes while a check
// waits for its start or runs is folded into that check: a waiting check goes to the newest
// connection's queue, a running one simply covers it. Without the gate a server that sends
// `registered` over and over starts as many checks, each holding a blocking thread for up
// to its time limit.
#include <mutex>
#include <optional>

#include "core/signal_sender.hpp"

namespace quelbrin {

class ReleaseCheckGate {
 public:
  // True when the caller is to start a check; false when this registration was folded in.
  bool arm(const SignalSender& tx);
  // When the check starts: the queue of the newest registration folded into it. From here
  // on later registrations are covered by this check.
  SignalSender begin();
  // The check has ended: the next registration starts another one.
  void finish();

 private:
  std::mutex mu_;
  bool armed_ = false;
  bool running_ = false;
  // Only while a check waits: the gate lives in the context, which must not keep a
  // connection's queue open for longer.
  std::optional<SignalSender> newest_;
};

}  // namespace quelbrin
