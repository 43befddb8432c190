#pragma once
// RTCP feedback as the session uses it, and the receiver-estimate rate adaptation.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "pipeline/cells.hpp"
#include "settings/stream_settings.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quelbrin::webrtc {

// The session's start values, also written to the stream figures.
std::uint32_t start_bitrate_bps(const StreamSettings& cells);
std::uint32_t start_auto_fps(const StreamSettings& cells);

struct PictureLoss {};
struct FullIntraRequest {};
struct ReceiverEstimate {
  double bitrate_bps;
};
using RtcpPacket = std::variant<PictureLoss, FullIntraRequest, ReceiverEstimate>;

// The feedback packets of one compound RTCP datagram, in order; every other packet type
// is left out. A datagram whose framing is broken is an error.
Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> datagram);

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using pipeline::U32Cell;

// The state of one session's RTCP reader: handles the packets of each datagram.
class RateAdapter {
 public:
  RateAdapter(Clock& clock, StreamSettings& cells, pipeline::KeyframeRequest keyframe, U32Cell bitrate_bps,
              U32Cell auto_fps);
  void handle(const RtcpPacket& packet);
  void on_remb(double bitrate);

 private:
  Clock& clock_;
  StreamSettings& cells_;
  pipeline::KeyframeRequest keyframe_;
  U32Cell bitrate_;
  U32Cell auto_fps_;
  Clock::SteadyTime start_;
  std::uint32_t fps_up_ = 0;
  std::uint32_t fps_down_ = 0;
};

}  // namespace quelbrin::webrtc
