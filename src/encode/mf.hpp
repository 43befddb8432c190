#pragma once
// H.264 through Media Foundation style transforms: the first two links of the H.264 chain.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "encode/encoded.hpp"
#include "util/result.hpp"

namespace quelbrin::encode {

struct MfEncoder;
// Releases the transform, its event generator when there is one, and its buffers.
void release_mf_encoder(MfEncoder* encoder) noexcept;
struct MfEncoderDeleter {
  void operator()(MfEncoder* e) const noexcept { release_mf_encoder(e); }
};
using MfEncoderPtr = std::unique_ptr<MfEncoder, MfEncoderDeleter>;

// Starts the transform framework once per process. An error only when this very call did
// the start and it failed; every other call succeeds, whatever the first start gave.
Status start_media_foundation_once();

// The first hardware H.264 transform that activates and sets up for the size, rate and
// bitrate. Nothing when none exists, or when its set-up failed (logged by this backend).
std::optional<MfEncoderPtr> open_mf_hardware_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                     std::uint32_t bitrate);

// The software H.264 transform, set up the same way; its error text is the caller's to log.
Result<MfEncoderPtr> open_mf_software_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                              std::uint32_t bitrate);

Result<EncodedBytes> mf_encode(MfEncoder& encoder, std::uint32_t width, std::uint32_t height,
                               std::span<const std::uint8_t> bgra, bool force_keyframe);

// Sets the mean bitrate in place; a refused set changes nothing, so the next frame retries.
Status mf_set_bitrate(MfEncoder& encoder, std::uint32_t bitrate);

}  // namespace quelbrin::encode
