#pragma once
// VP8 frames taken from libwebp's lossy output.
#include <algorithm>
#include <cstdint>
#include <span>

#include "encode/encoded.hpp"
#include "util/result.hpp"

namespace quelbrin::encode {

struct Vp8Encoder {
  float quality = 0.0F;  // libwebp quality 20..95
};

// min(95, max(20, bitrate / 8,000,000 x 70 + 25)) in single precision.
inline float vp8_quality_for(std::uint32_t bitrate) {
  const float q = static_cast<float>(bitrate) / 8'000'000.0F * 70.0F + 25.0F;
  return std::min(95.0F, std::max(20.0F, q));
}

Result<EncodedBytes> vp8_encode(const Vp8Encoder& encoder, std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> bgra, bool force_keyframe);

}  // namespace quelbrin::encode
