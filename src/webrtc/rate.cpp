#include "webrtc/rate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "settings/stream_prefs.hpp"
#include "util/log.hpp"

namespace quelbrin::webrtc {

namespace {
constexpr std::uint32_t kBitrateCap = 8'000'000;
constexpr std::uint32_t kFpsDownBelow = 3'200'000;
constexpr std::uint32_t kFpsUpFrom = 4'500'000;
constexpr std::uint32_t kChangeLogStep = 200'000;
constexpr auto kStartWindow = std::chrono::seconds(3);

std::uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(v);
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
}  // namespace

std::uint32_t start_bitrate_bps(const StreamSettings& cells) {
  return bitrate_bounds(cells.image_quality.get(), cells.custom_bitrate_kbps.get()).start;
}

std::uint32_t start_auto_fps(const StreamSettings& cells) {
  std::uint32_t p = cells.preferred_fps.get();
  return p != 0 ? p : 40;
}

Result<std::vector<RtcpPacket>> parse_rtcp(std::span<const std::uint8_t> d) {
  std::vector<RtcpPacket> out;
  if (d.size() < 4) return make_error("rtcp: datagram too short");
  std::size_t off = 0;
  while (off < d.size()) {
    if (d.size() - off < 4) return make_error("rtcp: truncated header");
    const std::uint8_t* p = d.data() + off;
    if ((p[0] >> 6) != 2) return make_error("rtcp: bad version");
    std::uint8_t fmt = p[0] & 0x1F;
    std::uint8_t pt = p[1];
    std::size_t len = (static_cast<std::size_t>(be16(p + 2)) + 1) * 4;
    if (len > d.size() - off) return make_error("rtcp: packet longer than datagram");
    if (pt == 206 && fmt == 1 && len >= 12) {
      out.emplace_back(PictureLoss{});
    } else if (pt == 206 && fmt == 4 && len >= 12) {
      out.emplace_back(FullIntraRequest{});
    } else if ((pt == 201 || pt == 200) && fmt > 0) {
      // Report blocks follow the sender's SSRC, and for a sender report its sender info.
      const std::size_t first = pt == 201 ? 8 : 28;
      for (std::size_t b = 0; b < fmt && first + (b + 1) * 24 <= len; ++b) {
        out.emplace_back(ReceiverLoss{p[first + b * 24 + 4] / 256.0});
      }
    } else if (pt == 206 && fmt == 15 && len >= 24 && p[12] == 'R' && p[13] == 'E' && p[14] == 'M' && p[15] == 'B') {
      std::uint32_t exp = p[17] >> 2;
      std::uint64_t mantissa = (static_cast<std::uint64_t>(p[17] & 0x3) << 16) | (p[18] << 8) | p[19];
      out.emplace_back(ReceiverEstimate{std::ldexp(static_cast<double>(mantissa), static_cast<int>(exp))});
    }
    off += len;
  }
  return out;
}

RateAdapter::RateAdapter(Clock& clock, StreamSettings& cells, pipeline::KeyframeRequest keyframe,
                         U32Cell bitrate_bps, U32Cell auto_fps)
    : clock_(clock),
      cells_(cells),
      keyframe_(std::move(keyframe)),
      bitrate_(std::move(bitrate_bps)),
      auto_fps_(std::move(auto_fps)),
      start_(clock.steady_now()) {}

void RateAdapter::handle(const RtcpPacket& packet) {
  if (std::holds_alternative<PictureLoss>(packet) || std::holds_alternative<FullIntraRequest>(packet)) {
    keyframe_.request();
    log::debug(log::target::kWebRtcSession, "RTCP PLI/FIR alındı");
  } else if (auto* remb = std::get_if<ReceiverEstimate>(&packet)) {
    on_remb(remb->bitrate_bps);
  } else if (auto* loss = std::get_if<ReceiverLoss>(&packet)) {
    recent_loss_sum_ += loss->fraction;
    ++recent_loss_reports_;
    if (narrow_since_) {
      loss_sum_ += loss->fraction;
      ++loss_reports_;
    }
    const auto now = clock_.steady_now();
    if (!estimate_seen_ && (!loss_alone_at_ || now - *loss_alone_at_ >= kLossAloneEvery)) {
      loss_alone_at_ = now;
      BitrateBounds b = bitrate_bounds(cells_.image_quality.get(), cells_.custom_bitrate_kbps.get());
      const std::uint32_t value = std::min(b.start, b.upper);
      write_rate(cut_for_loss(value, true, std::nullopt, b.lower, now));
    }
  }
}

std::uint32_t RateAdapter::cut_for_loss(std::uint32_t value, bool may_cut, std::optional<std::uint32_t> estimate,
                                        std::uint32_t floor, Clock::SteadyTime now) {
  std::optional<double> recent_loss;
  if (recent_loss_reports_ > 0) recent_loss = recent_loss_sum_ / recent_loss_reports_;
  recent_loss_sum_ = 0;
  recent_loss_reports_ = 0;
  const bool was_capped = loss_cap_.has_value();
  if (may_cut && recent_loss && *recent_loss >= kCutLoss) {
    const auto since = cut_at_ ? now - *cut_at_ : Clock::SteadyTime::duration::max();
    if (since >= kCutRememberedMost) {
      remembered_ = kCutRemembered;
    } else if (since >= remembered_ && since < remembered_ * 2) {
      remembered_ = std::min<Clock::SteadyTime::duration>(remembered_ * 2, kCutRememberedMost);
    }
    const std::uint32_t base = std::min(loss_cap_.value_or(bitrate_->load()), value);
    loss_cap_ = std::max(floor, static_cast<std::uint32_t>(base * (1.0 - *recent_loss / 2)));
    cut_from_ = base;
    cut_at_ = now;
  } else if (recent_loss && *recent_loss < kLossFree && loss_cap_) {
    double grown = *loss_cap_ * kLossCapGrowth;
    if (cut_at_ && now - *cut_at_ < remembered_) grown = std::min(grown, std::max(cut_from_ * 0.95, 1.0 * *loss_cap_));
    loss_cap_ = static_cast<std::uint32_t>(std::min(grown, 4e9));
    if (*loss_cap_ >= value) loss_cap_.reset();
  }
  if (loss_cap_) value = std::min(value, *loss_cap_);
  const std::uint32_t written = std::min(value, kBitrateCap);
  if (loss_cap_ && !was_capped) {
    if (estimate) {
      log::info(log::target::kWebRtcSession, "REMB {} kbps ama izleyici paketlerin %{:.0f}'ini kaybediyor → {} kbps",
                *estimate / 1000, *recent_loss * 100, written / 1000);
    } else {
      log::info(log::target::kWebRtcSession,
                "alıcı tahmini yok ama izleyici paketlerin %{:.0f}'ini kaybediyor → {} kbps", *recent_loss * 100,
                written / 1000);
    }
  } else if (was_capped && !loss_cap_) {
    if (estimate) {
      log::info(log::target::kWebRtcSession, "kayıp geçti: gönderim yeniden REMB'e göre → {} kbps", written / 1000);
    } else {
      log::info(log::target::kWebRtcSession, "kayıp geçti: gönderim yeniden başlangıç değerinde → {} kbps",
                written / 1000);
    }
  }
  return value;
}

RateAdapter::RateChange RateAdapter::exchange_rate(std::uint32_t value) {
  const std::uint32_t written = std::min(value, kBitrateCap);
  const std::uint32_t previous = bitrate_->exchange(written);
  const std::uint32_t diff = written > previous ? written - previous : previous - written;
  return {written, diff > kChangeLogStep};
}

void RateAdapter::write_rate(std::uint32_t value) {
  const RateChange change = exchange_rate(value);
  if (change.worth_a_line) log::info(log::target::kWebRtcSession, "REMB bitrate → {} kbps", change.written / 1000);
  cells_.target_bitrate_kbps.set(change.written / 1000);
}

void RateAdapter::on_remb(double bitrate) {
  std::uint32_t r = saturate_u32(bitrate);
  if (!estimate_seen_) {
    estimate_seen_ = true;
    log::debug(log::target::kWebRtcSession, "RTCP: izleyicinin ilk tahmini {} kbps", r / 1000);
  }
  BitrateBounds b = bitrate_bounds(cells_.image_quality.get(), cells_.custom_bitrate_kbps.get());
  const auto now = clock_.steady_now();
  std::uint32_t lower = now - start_ < kStartWindow ? b.start : b.lower;
  if (r < b.lower) {
    below_ = std::min(below_ + 1, kFollowAfterReports);
    if (!narrow_since_) {
      narrow_since_ = now;
      loss_sum_ = 0;
      loss_reports_ = 0;
    }
  } else {
    below_ = 0;
    narrow_since_.reset();
    narrow_reported_ = false;
  }
  const bool was_following = following_;
  const bool overrun = loss_reports_ >= kFollowAfterReports && loss_sum_ / loss_reports_ >= kOverrunLoss;
  following_ = below_ >= kFollowAfterReports && (following_ || overrun);
  // A tenth under the estimate leaves the link room for the packets' headers and the
  // bounded retransmissions.
  std::uint32_t value =
      following_ ? std::max(r / 10 * 9, kLinkFloorBps) : std::min(std::max(r, lower), b.upper);
  if (following_) {
    loss_cap_.reset();
    recent_loss_sum_ = 0;
    recent_loss_reports_ = 0;
  } else {
    value = cut_for_loss(value, r >= b.lower, r, b.lower, now);
  }
  const auto [written, worth_a_line] = exchange_rate(value);
  if (following_ && !was_following) {
    log::info(log::target::kWebRtcSession, "REMB alt sınırın altında ({} kbps): bağlantı izleniyor → {} kbps",
              r / 1000, written / 1000);
  } else if (was_following && !following_) {
    log::info(log::target::kWebRtcSession, "REMB alt sınıra döndü ({} kbps) → {} kbps", r / 1000, written / 1000);
  } else if (worth_a_line) {
    log::info(log::target::kWebRtcSession, "REMB bitrate → {} kbps", written / 1000);
  }
  if (following_ && !narrow_reported_ && narrow_since_ && now - *narrow_since_ >= kNarrowLinkReportAfter) {
    narrow_reported_ = true;
    const double loss = loss_reports_ == 0 ? 0.0 : loss_sum_ / loss_reports_ * 100.0;
    log::warn(log::target::kWebRtcSession,
              "bağlantı dar: {} s boyunca alıcı tahmini {} kbps (alt sınır {} kbps), kayıp %{:.1f}; gönderim {} kbps'e "
              "indirildi, yeniden gönderim sınırlı",
              std::chrono::duration_cast<std::chrono::seconds>(now - *narrow_since_).count(), r / 1000,
              b.lower / 1000, loss, written / 1000);
  }

  std::uint32_t preferred = cells_.preferred_fps.get();
  cells_.target_fps.set(preferred != 0 ? preferred : std::clamp<std::uint32_t>(auto_fps_->load(), 40, 60));
  cells_.target_bitrate_kbps.set(written / 1000);

  if (preferred != 0) {
    auto_fps_->store(preferred);
  } else if (auto_fps_->load() >= 60) {
    if (value >= kFpsDownBelow) {
      fps_down_ = 0;
    } else {
      ++fps_down_;
      fps_up_ = 0;
      if (fps_down_ >= 4) {
        auto_fps_->store(40);
        fps_down_ = 0;
        log::info(log::target::kWebRtcSession, "hedef FPS → {} (bitrate düştü)", 40);
      }
    }
  } else {
    if (value < kFpsUpFrom) {
      fps_up_ = 0;
    } else {
      ++fps_up_;
      fps_down_ = 0;
      if (fps_up_ >= 4) {
        auto_fps_->store(60);
        fps_up_ = 0;
        log::info(log::target::kWebRtcSession, "hedef FPS → {} (bitrate yeterli, kilit)", 60);
      }
    }
  }
}

}  // namespace quelbrin::webrtc
