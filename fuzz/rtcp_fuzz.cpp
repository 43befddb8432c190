// Compound RTCP datagrams from the viewer, through the reader the session's RTCP task uses.
#include <cstdint>
#include <span>

#include "webrtc/rate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packets = quelbrin::webrtc::parse_rtcp(std::span<const std::uint8_t>(data, size));
  if (packets) {
    for (const auto& p : *packets) {
      if (const auto* remb = std::get_if<quelbrin::webrtc::ReceiverEstimate>(&p)) {
        volatile double b = remb->bitrate_bps;
        (void)b;
      }
    }
  }
  return 0;
}
