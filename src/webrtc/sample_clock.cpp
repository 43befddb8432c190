#include "webrtc/sample_clock.hpp"

#include <algorithm>

namespace quelbrin::webrtc {

std::uint64_t SampleClock::stamp(std::optional<std::uint64_t> now_ns, std::chrono::microseconds capture_age,
                                 std::chrono::microseconds duration) {
  const auto ns = [](std::chrono::microseconds d) {
    return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) * 1000 : std::uint64_t{0};
  };
  std::uint64_t want = 0;
  if (now_ns) {
    const std::uint64_t age = ns(capture_age);
    want = age < *now_ns ? *now_ns - age : 0;
  } else if (started_) {
    want = last_ + last_duration_;
  }
  if (started_) want = std::max(want, last_ + kMinStepNs);
  started_ = true;
  last_ = want;
  last_duration_ = ns(duration);
  return want;
}

}  // namespace quelbrin::webrtc
