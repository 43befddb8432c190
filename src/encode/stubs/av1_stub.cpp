// Placeholder until the AV1 backend lands: opening fails, so the chain falls back to H.264.
// Delete this file when av1.cpp exists.
#include "encode/av1.hpp"

namespace quelbrin::encode {

struct Av1Encoder {};

void release_av1_encoder(Av1Encoder* encoder) noexcept { delete encoder; }

Result<Av1EncoderPtr> open_av1_encoder(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return make_error("AV1: encoder not available in this build");
}

Result<EncodedBytes> av1_encode(Av1Encoder&, std::uint32_t, std::uint32_t, std::span<const std::uint8_t>, bool) {
  return make_error("AV1: encoder not available in this build");
}

Status av1_set_bitrate(Av1Encoder&, std::uint32_t) { return make_error("AV1: encoder not available in this build"); }

}  // namespace quelbrin::encode
