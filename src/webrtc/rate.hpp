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
// Above the lower bound: the viewer's loss that cuts the rate under its estimate; below
// `kLossFree` a cut rate grows again by `kLossCapGrowth` an estimate, up to a little under
// the rate of the last cut until `kCutRemembered` has passed without another. A cut that comes
// in the stretch after that memory ran out (the rate climbed back into the loss) doubles the
// memory, up to `kCutRememberedMost`; a cut after that long without one starts it again.
inline constexpr double kCutLoss = 0.05;
inline constexpr double kLossFree = 0.02;
inline constexpr double kLossCapGrowth = 1.08;
inline constexpr auto kCutRemembered = std::chrono::seconds(10);
inline constexpr auto kCutRememberedMost = std::chrono::seconds(80);
// Until the viewer's first estimate, its loss reports act alone at most this often.
inline constexpr auto kLossAloneEvery = std::chrono::milliseconds(500);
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
//
// Above the lower bound the estimate alone is not trusted either while the viewer loses 5 %
// of the packets or more: a receiver's estimate is delay-based, and a link whose drop-tail
// queue stays full shows a steady delay, so the estimate went on rising past the link while
// most of the stream was dropped. Each estimate after such loss cuts the rate by half the
// loss (never under the lower bound); with the loss under 2 % the cut grows back by 8 % an
// estimate until the estimate is what holds again, but for 10 s after a cut only to 95 % of
// the rate that was cut (else it climbs straight back into the loss); when the climb after
// those 10 s meets the loss again, the next memory is twice as long (20, 40, 80 s), so a link
// whose estimate stays above it is tried again less and less often.
//
// A viewer sends no estimate for its first seconds (its estimator waits for a measure of the
// incoming rate), while its loss reports come from the first packets on; a session that starts
// above what the link carries used to wait out those seconds with every picture broken. Until
// the first estimate the loss reports act on their own, every half second at most, as if the
// estimate were the start value: the same cut, floor and growth. The cut may go under the start
// value of the first three seconds: that bound keeps the estimator's early low estimates from
// starving a good link, not a link that drops the stream.
class RateAdapter {
 public:
  RateAdapter(Clock& clock, StreamSettings& cells, pipeline::KeyframeRequest keyframe, U32Cell bitrate_bps,
              U32Cell auto_fps);
  void handle(const RtcpPacket& packet);
  void on_remb(double bitrate);

 private:
  // The rate under the viewer's loss since the previous step; `estimate` none for a step of
  // the loss reports alone.
  std::uint32_t cut_for_loss(std::uint32_t value, bool may_cut, std::optional<std::uint32_t> estimate,
                             std::uint32_t floor, Clock::SteadyTime now);
  // Stores `value` (capped) as the session's rate: what was stored, and whether it moved far
  // enough from the previous one for a log line.
  struct RateChange {
    std::uint32_t written;
    bool worth_a_line;
  };
  RateChange exchange_rate(std::uint32_t value);
  void write_rate(std::uint32_t value);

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
  // The viewer's loss since the previous estimate, and the rate held under the estimate for it.
  double recent_loss_sum_ = 0;
  std::uint32_t recent_loss_reports_ = 0;
  std::optional<std::uint32_t> loss_cap_;
  std::uint32_t cut_from_ = 0;  // the rate of the last cut
  std::optional<Clock::SteadyTime> cut_at_;
  Clock::SteadyTime::duration remembered_ = kCutRemembered;
  bool estimate_seen_ = false;
  std::optional<Clock::SteadyTime> loss_alone_at_;  // the last step of the loss reports alone
};

}  // namespace quelbrin::webrtc
