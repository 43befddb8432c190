#pragma once
// One open video encoder of any backend, the fallback chain that opens it, and the one
// entry that encodes a frame with it.
//
// Backends (one header each, all behind this record):
//   openh264.hpp  software H.264, the last link of the H.264 chain
//   mf.hpp        Media Foundation style H.264 transforms (hardware, then software)
//   vp8.hpp       VP8 through libwebp
//   av1.hpp       AV1
// A backend only encodes frames of the size it was opened for; the common checks of
// `encode_frame` guarantee that, so backends never see another size.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "encode/av1.hpp"
#include "encode/codec.hpp"
#include "encode/encoded.hpp"
#include "encode/mf.hpp"
#include "encode/openh264.hpp"
#include "encode/vp8.hpp"
#include "util/result.hpp"

namespace quelbrin::encode {

using EncoderBackend = std::variant<OpenH264EncoderPtr, MfEncoderPtr, Vp8Encoder, Av1EncoderPtr>;

struct VideoEncoder {
  EncoderBackend backend;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // bits per second; follows set_bitrate
  VideoCodec effective_codec = VideoCodec::H264;
};

// Opens along the chain for `codec`: VP8/VP9 give VP8 (never fails); AV1 falls back to the
// H.264 chain; H.264/H.265 try the hardware transform, the software transform, then
// OpenH264 twice. When even that fails the calling thread ends with a fatal error
// ("openh264 kritik ..."), so there is no error result.
VideoEncoder open_encoder(VideoCodec codec, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          std::uint32_t bitrate);

// Checks the frame against the encoder (size, byte count), then encodes it with the
// backend. Empty bytes: nothing to send for this frame. Writes no log lines.
// `repeat` vouches that `bgra` holds the very pixels of the last call, unchanged (the
// capture's repeat of a still screen): the H.264 transforms then reuse the frame they
// converted from them. The frame is still encoded and sent like any other.
Result<EncodedBytes> encode_frame(VideoEncoder& encoder, std::uint32_t width, std::uint32_t height,
                                  std::span<const std::uint8_t> bgra, bool force_keyframe, bool repeat = false);

// Retargets the encoder to `bitrate` by its backend's way; on success logs the change and
// stores the new value in `encoder.bitrate`. A failure changes nothing and is not logged.
Status set_bitrate(VideoEncoder& encoder, std::uint32_t bitrate);

// The codec a session's stream will carry for the stored preference: opens a 64 x 64
// encoder at 30 fps and 5 Mbit/s along the same chain and releases it at once.
VideoCodec probe_codec(std::uint32_t encoder_pref);

}  // namespace quelbrin::encode
