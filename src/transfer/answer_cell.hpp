#pragma once
// The wait of an offer of ours for the viewer's answer, bounded by a deadline.
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "util/clock.hpp"
#include "util/wakeup.hpp"

namespace quelbrin::transfer {

struct AnswerCell {
  std::mutex mu;
  std::optional<bool> value;
  bool closed = false;   // the sender went away unanswered
  bool expired = false;  // the deadline passed first
  Wakeup waiter;

  // Marks the cell with `mark` under the lock and wakes the waiter, if any.
  template <class F>
  void settle(F mark) {
    Wakeup w;
    {
      std::lock_guard lk(mu);
      mark(*this);
      w = std::move(waiter);
    }
    if (w) w();
  }
};

enum class Answer { Accepted, Rejected, TimedOut };

// Waits for the answer in `cell`, at most `timeout` on `clock`.
boost::asio::awaitable<Answer> wait_for_answer(const std::shared_ptr<AnswerCell>& cell, Clock& clock,
                                               Clock::Duration timeout);

}  // namespace quelbrin::transfer
