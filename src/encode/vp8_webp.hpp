#pragma once
// The VP8 backend: every frame is a lossy WebP still, and the payload of its "VP8 " chunk
// is a complete VP8 key frame for the video track. There is no inter prediction, so a
// keyframe request has nothing to change; the quality is the only lever on size.
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace quelbrin::encode {

// The VP8 variant's whole state. Nothing of libwebp outlives one frame.
struct Vp8Encoder {
  float quality = 0.0f;
};

// min(95, max(20, bitrate / 8,000,000 × 70 + 25)) in single precision.
float vp8_quality_for_bitrate(std::uint32_t bits_per_second);

Vp8Encoder open_vp8_encoder(std::uint32_t bits_per_second);

// `bgra` holds at least width × height × 4 bytes (the caller's common checks ensure it).
Result<std::vector<std::uint8_t>> encode_vp8_frame(const Vp8Encoder& encoder, std::uint32_t width,
                                                   std::uint32_t height,
                                                   std::span<const std::uint8_t> bgra);

// The payload of the first non-empty "VP8 " chunk of a RIFF/WEBP file, or
// "WebP içinde VP8 chunk yok". A chunk that claims more bytes than the file holds is cut
// at the end of the file.
Result<std::vector<std::uint8_t>> vp8_frame_from_webp(std::span<const std::uint8_t> webp);

}  // namespace quelbrin::encode
