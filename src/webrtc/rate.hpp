#pragma once
// RTCP feedback as the session uses it, and the receiver-estimate rate adaptation.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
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
// The share of packets the viewer lost since its previous report, 0..1, from one report
// block of a receiver or sender report.
struct ReceiverLoss {
  double fraction;
};
using RtcpPacket = std::variant<PictureLoss, FullIntraRequest, ReceiverEstimate, ReceiverLoss>;

// The feedback packets of one compound RTCP datagram, in order; every other packet type
// is left out. A datagram whose framing is broken is an error.
Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> datagram);

using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using pipeline::U32Cell;

// Receiver estimates in a row below the image quality's lower bound before the session
// follows the estimate down, the viewer's loss that shows the link is overrun, and how long
// the link may stay that narrow before it is reported in the log.
inline constexpr std::uint32_t kFollowAfterReports = 3;
inline constexpr double kOverrunLoss = 0.15;
inline constexpr auto kNarrowLinkReportAfter = std::chrono::seconds(10);

// The state of one session's RTCP reader: handles the packets of each datagram.
//
// Within the image quality's bounds the receiver's estimate is clamped into them. An
// estimate that stays below the lower bound while the viewer loses 15 % of the packets or more
// (the mean of its reports since the estimate fell, three at least) is a link that cannot
// carry the bound: holding it there would only overrun the link's
// queue and freeze the picture, so the session then sends a little under the estimate (never
// under `kLinkFloorBps`) until the estimate is back at the bound. Without that loss a low
// estimate is the estimator's own: it starts low and ramps up, and a delay spike on a busy
// machine knocks it down; following it there would only starve a link that carries the bound.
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
  std::uint32_t below_ = 0;  // estimates in a row below the lower bound, up to the follow count
  bool following_ = false;
  // The current stretch of estimates below the lower bound, for the narrow-link line.
  std::optional<Clock::SteadyTime> narrow_since_;
  bool narrow_reported_ = false;
  double loss_sum_ = 0;
  std::uint32_t loss_reports_ = 0;
};

}  // namespace quelbrin::webrtc
