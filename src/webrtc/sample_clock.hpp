#pragma once
// The presentation time of each video sample, from which the payloader derives its RTP
// time: the running time at which the sample's screen was read. The viewer's jitter buffer
// and renderer schedule frames by these times, so they follow the real spacing of the
// captures, also when the encoder falls behind the capture rate or drops frames.
#include <chrono>
#include <cstdint>
#include <optional>

namespace quelbrin::webrtc {

class SampleClock {
 public:
  // One step of the 90 kHz RTP clock, in nanoseconds: two samples never share an RTP time.
  static constexpr std::uint64_t kMinStepNs = 11'112;

  // `now_ns`: the pipeline's running time, or nothing while it has no clock yet (the
  // samples are then spaced by their durations). `capture_age`: how long before now the
  // screen was read. The result never goes backwards and rises by at least one RTP tick.
  std::uint64_t stamp(std::optional<std::uint64_t> now_ns, std::chrono::microseconds capture_age,
                      std::chrono::microseconds duration);

 private:
  bool started_ = false;
  std::uint64_t last_ = 0;
  std::uint64_t last_duration_ = 0;
};

}  // namespace quelbrin::webrtc
