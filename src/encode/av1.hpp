#pragma once
// AV1 for real-time screen content.
#include <cstdint>
#include <memory>
#include <span>

#include "encode/encoded.hpp"
#include "util/result.hpp"

namespace quelbrin::encode {

struct Av1Encoder;
// Releases the encoder context and its three plane buffers.
void release_av1_encoder(Av1Encoder* encoder) noexcept;
struct Av1EncoderDeleter {
  void operator()(Av1Encoder* e) const noexcept { release_av1_encoder(e); }
};
using Av1EncoderPtr = std::unique_ptr<Av1Encoder, Av1EncoderDeleter>;

// Builds the context and the zero-filled I420 plane buffers; the error text is logged by
// the caller, which then falls back to H.264.
Result<Av1EncoderPtr> open_av1_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       std::uint32_t bitrate);

Result<EncodedBytes> av1_encode(Av1Encoder& encoder, std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> bgra, bool force_keyframe);

// A bitrate equal to the state's counts as done. Otherwise the state takes it first and a
// new context is built; on failure the old context stays.
Status av1_set_bitrate(Av1Encoder& encoder, std::uint32_t bitrate);

}  // namespace quelbrin::encode
