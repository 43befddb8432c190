#pragma once
// The convolution resizer behind scale_frame: four 8-bit channels, separable, the kernel
// widening with the downscale factor, fixed-point weights.
#include <cstdint>

#include "capture/scale.hpp"

namespace quelbrin::capture {

// Resizes `src` (sw × sh × 4 bytes) into `dst` (dw × dh × 4 bytes). Channels are resized
// as they are; premultiplying is the caller's business. False when a size is 0 or the
// work buffers cannot be had.
bool convolve_resize(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                     std::uint32_t dw, std::uint32_t dh, ScaleFilter filter);

}  // namespace quelbrin::capture
