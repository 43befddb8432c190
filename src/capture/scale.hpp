#pragma once
// The stream size of a screen and the scaling of captured frames to it.
//
// Scaling never fails loudly: a short source or a resizer failure gives a frame with empty
// data and the source's width and height, which the encode side drops.
#include <cstdint>
#include <vector>

#include "capture/frame.hpp"

namespace quelbrin::capture {

struct StreamSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const StreamSize&) const = default;
};

// Fits the screen into 3840 × 2160 first, then into 1920 × 1080, in single precision; both
// sides even; a side that no step scaled may end as 0.
StreamSize stream_size_for(std::uint32_t width, std::uint32_t height);
// The first step alone: the 4K fit of a frame larger than 3840 × 2160 (else its own size,
// rounded down to even).
StreamSize fit_4k(std::uint32_t width, std::uint32_t height);

enum class ScaleFilter { Bilinear, Hamming };
// r = max(sw / max(tw, 1), sh / max(th, 1)) in single precision: r >= 2 Bilinear, else Hamming.
ScaleFilter filter_for(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h);

// Resizes the whole frame to tw × th with premultiplied alpha (consumes the frame). A
// target with a zero side gives empty data and the size (tw, th).
CapturedFrame scale_frame(CapturedFrame frame, std::uint32_t tw, std::uint32_t th);

struct ScaleStep {
  StreamSize to;
  ScaleFilter filter;
  bool operator==(const ScaleStep&) const = default;
};
// The resizes scale_to_stream makes for a frame of (w, h): a frame larger than 4K is first
// brought to its 4K fit; then to the target when the size still differs. Empty: none.
std::vector<ScaleStep> scale_plan(std::uint32_t w, std::uint32_t h, StreamSize target);

// A frame already at the target passes unchanged, in the same buffer.
CapturedFrame scale_to_stream(CapturedFrame frame, StreamSize target);

}  // namespace quelbrin::capture
