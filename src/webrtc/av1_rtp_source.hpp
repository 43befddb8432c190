#pragma once
// The GStreamer side of AV1 over RTP: the track packs each sample with `Av1Packetizer` and
// pushes the packets to an appsrc of application/x-rtp linked straight to webrtcbin. The
// appsrc caps carry the stream's ssrc: webrtcbin routes keyframe requests by it, and
// without it a PLI never reaches appsrc.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "webrtc/av1_packetizer.hpp"

typedef struct _GstBufferList GstBufferList;

namespace quelbrin::webrtc {

class Av1RtpSource {
 public:
  // A random ssrc, first sequence number and timestamp offset, as RTP wants them.
  Av1RtpSource(std::uint8_t payload_type, std::size_t mtu);
  // For tests that need fixed numbers.
  Av1RtpSource(RtpStreamIds ids, std::uint32_t timestamp_offset, std::size_t mtu);

  std::uint32_t ssrc() const { return ssrc_; }
  // `rtp_caps` (the codec's caps in the transceiver's codec preferences) with the ssrc.
  std::string caps(std::string_view rtp_caps) const;

  // The packets of one temporal unit as buffers with the sample's presentation time (in
  // nanoseconds) and the matching 90 kHz timestamp; they share one block of memory.
  Result<GstBufferList*> buffers(std::span<const std::uint8_t> temporal_unit, std::uint64_t pts);

 private:
  Av1Packetizer packetizer_;
  std::uint32_t ssrc_;
  std::uint32_t timestamp_offset_;
};

}  // namespace quelbrin::webrtc
