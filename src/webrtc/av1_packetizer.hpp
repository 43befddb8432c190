#pragma once
// AV1 temporal units as RTP packets, after the AOMedia RTP payload format: each packet
// opens with the aggregation header (Z, Y, W, N) and carries OBU elements whose lengths
// are LEB128 fields, OBUs larger than a packet are split across packets, and the marker
// closes the temporal unit. Debian's GStreamer has no AV1 payloader, so the track packs
// its samples with this before they reach appsrc.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace quelbrin::webrtc {

struct RtpStreamIds {
  std::uint8_t payload_type = 96;
  std::uint32_t ssrc = 0;
  std::uint16_t first_sequence = 0;
};

// The packets of one temporal unit back to back in one buffer, so the unit costs one
// allocation and GStreamer buffers can share slices of it.
struct RtpPackets {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;  // end offset of each packet in `bytes`

  std::size_t count() const { return ends.size(); }
  std::span<const std::uint8_t> packet(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return {bytes.data() + begin, ends[i] - begin};
  }
};

inline constexpr std::size_t kRtpHeaderSize = 12;

class Av1Packetizer {
 public:
  // `mtu` bounds a whole packet, RTP header included (as GStreamer's payloaders count it).
  // `header_extension`, when given, is a whole RTP header extension block (profile, length
  // and elements, a multiple of 4 bytes) that every packet carries after its fixed header.
  Av1Packetizer(RtpStreamIds ids, std::size_t mtu, std::vector<std::uint8_t> header_extension = {});

  // `temporal_unit` is encoder output in the low-overhead format. Temporal delimiters and
  // tile lists are dropped and every OBU loses its size field (the element length carries
  // it). Malformed input is an error ("av1 rtp: ...") and uses no sequence numbers.
  Result<RtpPackets> packetize(std::span<const std::uint8_t> temporal_unit, std::uint32_t rtp_timestamp);

  std::uint16_t next_sequence() const { return sequence_; }
  std::size_t mtu() const { return mtu_; }

 private:
  RtpStreamIds ids_;
  std::vector<std::uint8_t> extension_;
  std::size_t mtu_;
  std::uint16_t sequence_;
};

}  // namespace quelbrin::webrtc
