#pragma once
// The weights of the convolution resizer along one axis, and the order of its two passes.
// Both are part of the result: the passes round to bytes in between, so every kernel and
// every strip layout must use these very tables and this very order.
#include <cstdint>
#include <vector>

#include "capture/scale.hpp"

namespace quelbrin::capture {

// 14 fractional bits keep every weight (at most 1.0) inside a signed 16-bit lane, so two
// taps go through one multiply-add; 255 × the weight sum still fits 32 bits.
constexpr int kResizePrecision = 14;
constexpr std::int32_t kResizeRound = 1 << (kResizePrecision - 1);

// Per output position: the first source sample and the weights over an even-length window
// (the last weight may be a 0 pad, so taps always come in pairs).
struct ResizeAxis {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> taps;  // real taps (before padding)
  std::vector<std::int16_t> weights;
  std::uint32_t stride = 0;  // weights per position, even
  std::uint32_t max_taps = 0;
};

ResizeAxis make_resize_axis(std::uint32_t in, std::uint32_t out, ScaleFilter filter);

// True when the vertical pass runs first. Per output byte and tap the horizontal pass
// costs about twice the vertical one, so when the height shrinks it is cheaper to go
// vertical first.
bool vertical_pass_first(const ResizeAxis& hx, const ResizeAxis& vy, std::uint32_t sw, std::uint32_t sh,
                         std::uint32_t dw, std::uint32_t dh);

}  // namespace quelbrin::capture
