// Placeholder until the transform backend lands: nothing opens, so the H.264 chain goes on
// to OpenH264. Delete this file when mf.cpp exists.
#include "encode/mf.hpp"

namespace quelbrin::encode {

struct MfEncoder {};

void release_mf_encoder(MfEncoder* encoder) noexcept { delete encoder; }

Status start_media_foundation_once() { return Status::success(); }

std::optional<MfEncoderPtr> open_mf_hardware_encoder(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return std::nullopt;
}

Result<MfEncoderPtr> open_mf_software_encoder(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return make_error("MF: H.264 transform not available in this build");
}

Result<EncodedBytes> mf_encode(MfEncoder&, std::uint32_t, std::uint32_t, std::span<const std::uint8_t>, bool) {
  return make_error("MF: H.264 transform not available in this build");
}

Status mf_set_bitrate(MfEncoder&, std::uint32_t) {
  return make_error("MF: H.264 transform not available in this build");
}

}  // namespace quelbrin::encode
