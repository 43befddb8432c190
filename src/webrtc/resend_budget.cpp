#include "webrtc/resend_budget.hpp"

#include <algorithm>

namespace quelbrin::webrtc {

ResendBudget::ResendBudget(ResendLimits limits)
    : limits_(limits), tokens_(static_cast<double>(limits.reserve_bytes)) {}

void ResendBudget::on_media(std::size_t bytes) {
  const double n = static_cast<double>(bytes);
  mean_packet_ += (n - mean_packet_) / 16;
  tokens_ = std::min(tokens_ + n * limits_.share, static_cast<double>(limits_.reserve_bytes));
}

bool ResendBudget::grant(std::uint16_t seqnum, Clock::SteadyTime now) {
  Recent& slot = recent_[seqnum % recent_.size()];
  const bool again = slot.used && slot.seqnum == seqnum && now - slot.at < limits_.same_packet_gap;
  if (again || tokens_ < mean_packet_) {
    ++refused_;
    return false;
  }
  tokens_ -= mean_packet_;
  slot = Recent{seqnum, true, now};
  ++granted_;
  return true;
}

}  // namespace quelbrin::webrtc
