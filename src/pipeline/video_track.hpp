#pragma once
// What the pipeline hands to the session's video track: one timed sample per encoded
// frame. The WebRTC side implements the track; tests record samples with a fake.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "encode/codec.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quelbrin::pipeline {

struct EncodedSample {
  // The encoder's output as one piece, shared and never copied on its way to the stack.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  // The hand-off time (read after encoding), not the capture time.
  Clock::SystemTime timestamp{};
  // 1,000,000 / fps microseconds, integer division; RTP time follows it only while the
  // stack has no running clock.
  std::chrono::microseconds duration{0};
  // How long before the hand-off the screen was read (zero when unknown).
  std::chrono::microseconds capture_age{0};
  std::uint32_t packet_timestamp = 0;
  std::uint16_t prev_dropped_packets = 0;
  std::uint16_t prev_padding_packets = 0;
};

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  // The codec the track was created with; the pipeline never sends samples of another.
  virtual encode::VideoCodec codec() const = 0;
  // Writes one sample to every bound sender. Success also when nothing is bound yet or
  // every sender is paused; an error carries the stack's text. Writes are serialised by
  // the track itself.
  virtual boost::asio::awaitable<Status> write_sample(const EncodedSample& sample) = 0;
};

}  // namespace quelbrin::pipeline
