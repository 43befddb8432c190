#pragma once
// The body of a pipeline's encode thread: newest frame in, one encoder kept open for the
// frame size, bitrate and keyframe control, one sample write in flight at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "encode/encoder.hpp"
#include "pipeline/cells.hpp"
#include "pipeline/frame_queue.hpp"
#include "pipeline/metrics.hpp"
#include "pipeline/pipeline_shared.hpp"
#include "pipeline/stop_signal.hpp"
#include "pipeline/video_track.hpp"
#include "util/clock.hpp"

namespace quelbrin::pipeline {

inline constexpr std::uint64_t kDefaultKeyframeIntervalMs = 2000;

// QUELBRIN_KEYFRAME_MS as an unsigned 64-bit decimal with one optional leading "+";
// nothing for anything else.
std::optional<std::uint64_t> parse_keyframe_ms(std::string_view text);
std::uint64_t keyframe_interval_ms_from_env();

// The bitrate the encoder should be moved to, or nothing when the change is too small to
// act on (within a seventh of the current rate and 200 kbit/s) or the clamped target
// (2.5..8 Mbit/s) equals the current rate.
std::optional<std::uint32_t> retarget_bitrate(std::uint32_t current, std::uint32_t target);

// How the loop opens, runs and retargets encoders; tests script failures through it.
struct EncoderOps {
  std::function<encode::VideoEncoder(encode::VideoCodec, std::uint32_t, std::uint32_t, std::uint32_t,
                                     std::uint32_t)>
      open = encode::open_encoder;
  // width, height, pixels, force a keyframe, the very pixels of the last call (`encode_frame`)
  std::function<Result<encode::EncodedBytes>(encode::VideoEncoder&, std::uint32_t, std::uint32_t,
                                             std::span<const std::uint8_t>, bool, bool)>
      encode = encode::encode_frame;
  std::function<Status(encode::VideoEncoder&, std::uint32_t)> set_bitrate = encode::set_bitrate;
};

struct EncodeInputs {
  // The async runtime's handle: where the sample writes run.
  boost::asio::any_io_executor executor;
  std::shared_ptr<FrameQueue> queue;
  StopReceiver stop;
  // Raised by this loop when it ends on its own, so the capture side stops too.
  StopSender stop_raiser;
  std::shared_ptr<VideoTrack> track;
  KeyframeRequest keyframe;
  PipelineShared shared;
};

class EncodeLoop {
 public:
  EncodeLoop(EncodeInputs in, Clock& clock, EncoderOps ops = {});
  // One pass; false once the loop has ended.
  bool pass();
  void run();

  const StageMetrics& metrics() const { return metrics_; }
  // The loop ended by itself (a failed write, a codec that no longer opens), not by a stop.
  bool ended_on_own() const { return ended_on_own_; }
  const std::optional<encode::VideoEncoder>& encoder() const { return encoder_; }

 private:
  // The newest frame; else the one the encoder produced nothing for, once more
  // (`second_chance`); else waits for the next.
  bool take_frame(capture::CapturedFrame& out, bool& second_chance);
  // False when the stream's codec cannot be opened any more: the loop must end.
  bool reopen(std::uint32_t width, std::uint32_t height, bool announce);
  bool hand_off(encode::EncodedBytes bytes, const capture::CapturedFrame& frame);
  void log_stage_timing() const;
  void end_on_own();

  EncodeInputs in_;
  Clock& clock_;
  EncoderOps ops_;
  std::uint64_t interval_ms_;
  Clock::SteadyTime last_forced_;
  std::optional<encode::VideoEncoder> encoder_;
  // A share of the pixels given to the encoder last. Frame bytes are copy-on-write, so while
  // this share is held nobody changes them in place: a frame with the same storage (the
  // capture's repeat of a still screen) has the same pixels.
  capture::FrameBuffer last_pixels_;
  // The last frame the encoder produced nothing for.
  std::optional<capture::CapturedFrame> unshown_;
  // A keyframe was asked for (or was due) and has not gone out yet.
  bool keyframe_owed_ = false;
  StageMetrics metrics_;
  bool ended_ = false;
  bool ended_on_own_ = false;
};

}  // namespace quelbrin::pipeline
