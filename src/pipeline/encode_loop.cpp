#include "pipeline/encode_loop.hpp"

#include <algorithm>

#include "pipeline/sample_writer.hpp"
#include "settings/stream_prefs.hpp"
#include "util/decimal.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/spawn.hpp"

namespace quelbrin::pipeline {

namespace {

constexpr const char* kPipeline = log::target::kPipeline;
// How long one wait for a frame lasts before the stop signal is looked at again.
constexpr auto kFrameWait = std::chrono::milliseconds(5);
constexpr auto kReplySlice = std::chrono::milliseconds(5);
constexpr std::uint32_t kOpenFps = 60;

}  // namespace

std::optional<std::uint64_t> parse_keyframe_ms(std::string_view text) {
  return parse_u64(text, LeadingPlus::Allowed);
}

std::uint64_t keyframe_interval_ms_from_env() {
  const auto text = env::text("QUELBRIN_KEYFRAME_MS");
  if (!text) return kDefaultKeyframeIntervalMs;
  return parse_keyframe_ms(*text).value_or(kDefaultKeyframeIntervalMs);
}

std::optional<std::uint32_t> retarget_bitrate(std::uint32_t current, std::uint32_t target) {
  const std::uint32_t d = target > current ? target - current : current - target;
  if (d <= current / 7 && d <= 200'000) return std::nullopt;
  const std::uint32_t next = std::clamp<std::uint32_t>(target, kLinkFloorBps, 8'000'000);
  if (next == current) return std::nullopt;
  return next;
}

EncodeLoop::EncodeLoop(EncodeInputs in, Clock& clock, EncoderOps ops)
    : in_(std::move(in)), clock_(clock), ops_(std::move(ops)) {
  log::info(kPipeline, "pipeline encode thread başladı");
  interval_ms_ = keyframe_interval_ms_from_env();
  last_forced_ = clock_.steady_now();
  metrics_.log_period = in_.shared.log_period;
}

void EncodeLoop::run() {
  while (pass()) {
  }
}

void EncodeLoop::end_on_own() {
  ended_ = true;
  // A stop that came from outside (the session's own close) ends whatever the thread was
  // doing, a sample on its way included: that is no end of the video's own.
  if (in_.stop.raised()) return;
  ended_on_own_ = true;
  in_.stop_raiser.raise();
}

bool EncodeLoop::take_frame(capture::CapturedFrame& out, bool& second_chance) {
  std::optional<capture::CapturedFrame> got = in_.queue->try_pop();
  second_chance = !got && unshown_;
  if (second_chance) {
    out = std::move(*unshown_);
    unshown_.reset();
    return true;
  }
  unshown_.reset();
  while (!got) {
    if (in_.stop.raised()) return false;
    got = in_.queue->pop_within(kFrameWait);
  }
  while (auto newer = in_.queue->try_pop()) {
    got = std::move(newer);
    ++metrics_.dropped;
  }
  out = std::move(*got);
  return true;
}

bool EncodeLoop::reopen(std::uint32_t width, std::uint32_t height, bool announce) {
  const std::uint32_t bitrate = in_.shared.target_bitrate->load(std::memory_order_relaxed);
  if (announce) log::info(kPipeline, "pipeline encode: {}x{} @ {} kbps", width, height, bitrate / 1000);
  const std::uint32_t pref = stream_settings.encoder_pref.get();
  const encode::VideoCodec wanted = encode::resolve_codec(encode::encoder_pref_name(pref));
  // The track was created for one codec; samples of another would be undecodable, so a
  // changed preference waits for the next session.
  const encode::VideoCodec stream_codec = in_.track->codec();
  const bool same_stream =
      wanted == stream_codec || (wanted == encode::VideoCodec::VP9 && stream_codec == encode::VideoCodec::VP8);
  if (!same_stream) {
    log::debug(kPipeline, "encode: tercih {} bu oturumda uygulanmıyor (akış {})", encode::codec_label(wanted),
               encode::codec_label(stream_codec));
  }
  encode::VideoEncoder fresh = ops_.open(same_stream ? wanted : stream_codec, width, height, kOpenFps, bitrate);
  if (fresh.effective_codec != stream_codec) {
    log::error(kPipeline, "encode: {} kodlayıcı açılamadı ({} açıldı) — akış durduruluyor",
               encode::codec_label(stream_codec), encode::codec_label(fresh.effective_codec));
    encoder_.reset();
    return false;
  }
  encoder_ = std::move(fresh);
  return true;
}

bool EncodeLoop::pass() {
  if (ended_) return false;
  if (in_.stop.raised()) {
    ended_ = true;
    return false;
  }
  capture::CapturedFrame frame;
  bool second_chance = false;
  if (!take_frame(frame, second_chance)) {
    ended_ = true;
    return false;
  }
  const std::uint32_t w = frame.width;
  const std::uint32_t h = frame.height;
  if (w == 0 || h == 0 || frame.data.empty()) return true;
  if (!frame.well_formed()) {
    log::warn(kPipeline, "kare atlandı: {}x{} ama {} byte", w, h, frame.data.size());
    return true;
  }

  if (!encoder_ || encoder_->width != w || encoder_->height != h) {
    if (!reopen(w, h, true)) {
      end_on_own();
      return false;
    }
  }

  if (auto next = retarget_bitrate(encoder_->bitrate, in_.shared.target_bitrate->load(std::memory_order_relaxed))) {
    (void)ops_.set_bitrate(*encoder_, *next);  // a refusal is retried on the next frame
  }

  const bool requested = in_.keyframe.take();
  const auto now = clock_.steady_now();
  const bool due = requested || (now - last_forced_) >= std::chrono::milliseconds(interval_ms_);
  if (due) last_forced_ = now;
  // A keyframe asked for on a frame the encoder produced nothing for is still owed, also
  // when a newer frame takes that frame's place: the viewer has nothing to decode from yet.
  keyframe_owed_ = keyframe_owed_ || due;
  const bool force = keyframe_owed_;

  const auto enc_start = clock_.steady_now();
  const bool repeat = frame.data.same_storage(last_pixels_);
  last_pixels_ = frame.data;
  auto encoded = ops_.encode(*encoder_, w, h, frame.data.bytes(), force, repeat);
  if (!encoded) {
    log::warn(kPipeline, "encode: {} — yeniden açılıyor", encoded.error());
    if (!reopen(w, h, false)) {
      end_on_own();
      return false;
    }
    encoded = ops_.encode(*encoder_, w, h, frame.data.bytes(), true, false);
    if (!encoded) {
      log::warn(kPipeline, "encode retry: {}", encoded.error());
      return true;
    }
  }
  metrics_.enc.push(clock_.steady_now() - enc_start);
  if (encoded->empty()) {
    // Nothing to show for this frame (OpenH264's rate control skips some). Rather than idle
    // until the capture's next frame, the encoder gets it once more when nothing newer waits.
    if (!second_chance) unshown_ = std::move(frame);
    return true;
  }
  // Bytes for a forced frame are its keyframe (the retry above is always forced).
  keyframe_owed_ = false;
  if (!hand_off(std::move(encoded).value(), frame)) {
    end_on_own();
    return false;
  }
  return true;
}

bool EncodeLoop::hand_off(encode::EncodedBytes bytes, const capture::CapturedFrame& frame) {
  const std::uint64_t n = bytes.size();
  if (metrics_.sent++ == 0) log::info(kPipeline, "ilk kare: {}x{}, {} byte", frame.width, frame.height, n);
  const std::uint32_t fps =
      effective_fps(stream_settings.preferred_fps.get(), in_.shared.auto_fps->load(std::memory_order_relaxed));
  stream_settings.target_fps.set(fps);
  stream_settings.target_bitrate_kbps.set(in_.shared.target_bitrate->load(std::memory_order_relaxed) / 1000);

  const auto send_start = clock_.steady_now();
  EncodedSample sample;
  sample.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  sample.timestamp = clock_.system_now();
  sample.duration = std::chrono::microseconds(1'000'000 / fps);
  if (frame.captured != Clock::SteadyTime{} && frame.captured <= send_start) {
    sample.capture_age = std::chrono::duration_cast<std::chrono::microseconds>(send_start - frame.captured);
  }
  auto [reply_tx, reply_rx] = make_reply_channel();
  spawn_task(in_.executor, "write_sample", send_sample_task(in_.track, std::move(sample), std::move(reply_tx)));

  Status result;
  for (;;) {
    if (in_.stop.raised()) {
      result = make_error("pipeline durdu");
      break;
    }
    auto outcome = reply_rx.wait_for(kReplySlice);
    if (auto* st = std::get_if<Status>(&outcome)) {
      result = std::move(*st);
      break;
    }
    if (std::holds_alternative<ReplyReceiver::Disconnected>(outcome)) {
      result = make_error("write_sample koptu");
      break;
    }
  }
  if (!result) {
    if (result.error().find("durdu") == std::string::npos) log::warn(kPipeline, "write_sample: {}", result.error());
    return false;
  }

  stats_window().record(n, clock_.steady_now());
  metrics_.send.push(clock_.steady_now() - send_start);
  if (metrics_.log_period != 0 && metrics_.sent % metrics_.log_period == 0) log_stage_timing();
  return true;
}

void EncodeLoop::log_stage_timing() const {
  // Only this thread's stages: capture and scaling run on the capture thread, which
  // reports and checks its own.
  const double enc = p95_ms(metrics_.enc);
  const double send = p95_ms(metrics_.send);
  const double total = enc + send;
  log::info(log::target::kPipelineMetrics,
            "pipeline p95(ms): enc={:.1f} send={:.1f} toplam={:.1f} | gönderilen={} düşürülen={}", enc, send, total,
            metrics_.sent, metrics_.dropped);
  warn_over_frame_budget("pipeline", total);
}

}  // namespace quelbrin::pipeline
