#pragma once
// Which of the viewer's retransmission requests the video sender serves.
//
// A viewer behind a link that drops packets for want of room asks again for every packet
// whose resend was dropped too; served without a bound, the resends crowd out the stream
// they are meant to repair, and the link carries mostly old packets. The budget lets
// resends take at most a share of what the stream itself sends (with a small reserve, so a
// quiet stream can still repair a lost keyframe), and resends one packet at most once per
// gap, however often it is asked for.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/clock.hpp"

namespace quelbrin::webrtc {

struct ResendLimits {
  // Resent bytes per byte of the stream.
  double share = 0.2;
  // What may be resent at once, before the stream has earned it; also the most that a quiet
  // stream saves up.
  std::size_t reserve_bytes = 24'000;
  // A packet resent this recently is not resent again: the first resend is still on its way.
  std::chrono::milliseconds same_packet_gap{100};
};

class ResendBudget {
 public:
  explicit ResendBudget(ResendLimits limits = {});

  // A packet of the stream went out.
  void on_media(std::size_t bytes);
  // Whether the request for packet `seqnum` is served; a served one is charged at the
  // stream's mean packet size.
  bool grant(std::uint16_t seqnum, Clock::SteadyTime now);

  std::uint64_t granted() const { return granted_; }
  std::uint64_t refused() const { return refused_; }

 private:
  struct Recent {
    std::uint16_t seqnum = 0;
    bool used = false;
    Clock::SteadyTime at{};
  };

  ResendLimits limits_;
  double tokens_;
  double mean_packet_ = 1200;
  std::uint64_t granted_ = 0;
  std::uint64_t refused_ = 0;
  std::array<Recent, 1024> recent_{};
};

}  // namespace quelbrin::webrtc
