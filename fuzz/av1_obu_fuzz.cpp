// Encoder output through the AV1 packetizer's OBU reader and packet planner. The encoder is
// trusted, but a broken temporal unit must come back as an error: whatever it accepts must
// make packets within the MTU that a receiver reads back without fault.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "support/av1_rtp_depacketizer.hpp"
#include "webrtc/av1_packetizer.hpp"
#include "webrtc/playout_delay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the MTU, from the smallest the packetizer takes to a usual one, and
  // by its lowest bit whether the packets carry the track's header extension block.
  const std::size_t mtu = 14 + std::size_t(data[0] >> 1) * 10;
  std::vector<std::uint8_t> extension;
  if (data[0] & 1) extension = quelbrin::webrtc::playout_delay_extension_block();
  quelbrin::webrtc::Av1Packetizer pay({96, 1, 65530}, mtu, extension);
  auto packets = pay.packetize(std::span<const std::uint8_t>(data + 1, size - 1), 7);
  if (!packets) {
    if (pay.next_sequence() != 65530) std::abort();
    return 0;
  }
  if (packets->count() == 0 || std::uint16_t(65530 + packets->count()) != pay.next_sequence()) std::abort();
  std::vector<std::span<const std::uint8_t>> list;
  for (std::size_t i = 0; i < packets->count(); ++i) {
    if (packets->packet(i).size() > pay.mtu()) std::abort();
    list.push_back(packets->packet(i));
  }
  auto unit = quelbrin::testing::depacketize_av1(list, pay.mtu());
  if (!unit.error.empty() || unit.extension != extension) std::abort();
  return 0;
}
