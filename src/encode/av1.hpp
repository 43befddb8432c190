#pragma once
// AV1 for real-time screen content, on libaom in real-time mode without lag: every frame
// sent comes back as exactly one packet before the next is sent. The I420 planes belong to
// the encoder and are lent to libaom in place for every frame.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "encode/encoded.hpp"
#include "util/result.hpp"

namespace quelbrin::encode {

// One libaom encoder context for a fixed size, frame rate and bitrate; opaque so that the
// libaom headers stay in av1.cpp.
class Av1Context;
struct Av1ContextDeleter {
  void operator()(Av1Context* context) const noexcept;
};
using Av1ContextPtr = std::unique_ptr<Av1Context, Av1ContextDeleter>;

// What every context is made with, derived from the request.
struct Av1Settings {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t timebase_den;           // frames per second; 0 counts as 1
  std::uint32_t target_kbps;            // libaom counts in kbit/s
  std::uint32_t max_keyframe_interval;  // max(4 × fps, 60) frames
  unsigned threads;
};
Av1Settings av1_settings_for(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);

// A fresh context; its first frame is a key frame. Errors read "libaom: <description>".
Result<Av1ContextPtr> open_av1_context(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       std::uint32_t bitrate);

struct Av1Encoder {
  Av1ContextPtr context;
  std::vector<std::uint8_t> y;  // width × height, stride width
  std::vector<std::uint8_t> u;  // ⌈width / 2⌉ × ⌈height / 2⌉, stride ⌈width / 2⌉
  std::vector<std::uint8_t> v;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate = 0;  // the bitrate the context runs at
  std::uint32_t fps = 0;
};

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

// One frame in, the OBUs of its one packet out (never empty on success). A keyframe
// request makes a fresh context first; if that fails the old one stays.
Result<EncodedBytes> av1_encode(Av1Encoder& encoder, std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> bgra, bool force_keyframe);

// A bitrate equal to the state's counts as done. Otherwise a new context is built and, once
// it exists, the state takes the new rate; on failure the old context keeps encoding and the
// state keeps the old rate, so the change is tried again rather than read as done.
Status av1_set_bitrate(Av1Encoder& encoder, std::uint32_t bitrate);

}  // namespace quelbrin::encode
