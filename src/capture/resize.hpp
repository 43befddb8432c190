#pragma once
// The convolution resizer behind scale_frame: four 8-bit channels, separable, the kernel
// widening with the downscale factor, fixed-point weights. The frame is worked in strips
// of output rows, each through both passes while its rows are still in the cache, and the
// strips may be shared out over a StripPool; the bytes do not depend on either.
#include <cstdint>

#include "capture/resize_rows.hpp"
#include "capture/scale.hpp"
#include "capture/strip_pool.hpp"

namespace quelbrin::capture {

struct ResizeOptions {
  // Shares the strips with the pool's helpers; none: all on the calling thread.
  StripPool* pool = nullptr;
  ResizeKernels kernels = best_resize_kernels();
  // Checks the alpha of each source row just before its strip first reads it, and stops
  // at the first one below 255: an opaque source needs no premultiplying, and the check
  // costs no extra pass over the frame.
  bool opaque_only = false;
};

enum class ResizeResult {
  Done,
  Transparent,  // opaque_only met an alpha below 255; dst holds nothing usable
  Failed,       // a size is 0 or the work buffers cannot be had
};

ResizeResult convolve_resize(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                             std::uint32_t dw, std::uint32_t dh, ScaleFilter filter, const ResizeOptions& options);

// Resizes `src` (sw × sh × 4 bytes) into `dst` (dw × dh × 4 bytes) on the calling thread.
// Channels are resized as they are; premultiplying is the caller's business. False when a
// size is 0 or the work buffers cannot be had.
inline bool convolve_resize(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                            std::uint32_t dw, std::uint32_t dh, ScaleFilter filter) {
  return convolve_resize(src, sw, sh, dst, dw, dh, filter, ResizeOptions{}) == ResizeResult::Done;
}

}  // namespace quelbrin::capture
