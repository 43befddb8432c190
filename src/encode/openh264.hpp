#pragma once
// Software H.264 through OpenH264, with its own BT.601 colour conversion.
#include <cstdint>
#include <memory>
#include <span>

#include "encode/encoded.hpp"
#include "util/result.hpp"

namespace quelbrin::encode {

struct OpenH264Encoder;
void release_openh264_encoder(OpenH264Encoder* encoder) noexcept;
struct OpenH264EncoderDeleter {
  void operator()(OpenH264Encoder* e) const noexcept { release_openh264_encoder(e); }
};
using OpenH264EncoderPtr = std::unique_ptr<OpenH264Encoder, OpenH264EncoderDeleter>;

// Creates the instance and fixes its parameters; the first frame initialises it for its
// size. The bitrate never changes in place: a new bitrate takes a new encoder.
Result<OpenH264EncoderPtr> open_openh264_encoder(std::uint32_t fps, std::uint32_t bitrate);

// Frames must be width x height x 4 bytes with even sides (the callers guarantee both).
Result<EncodedBytes> openh264_encode(OpenH264Encoder& encoder, std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> bgra, bool force_keyframe);

// BGRA to planar I420 (Y, then U, then V), BT.601 limited range, one pass. `out` holds
// width x height x 3 / 2 bytes; width and height are even.
void bgra_to_i420_bt601(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                        std::span<std::uint8_t> out);

}  // namespace quelbrin::encode
