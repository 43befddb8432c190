#pragma once
// BGRA to YUV 4:2:0 with the BT.709 matrix in limited range (Y 16..235, Cb/Cr 16..240),
// integer fixed point. Each chroma sample comes from the rounded mean of its 2 × 2 block.
// libyuv has only BT.601 for this direction, hence our own single pass.
#include <cstdint>
#include <span>

#include "util/result.hpp"

namespace quelbrin::encode {

// round(K × 219/255 × 2^shift) for Y and round(colour difference × 224/255 × 2^shift)
// for Cb and Cr, each listed as red, green, blue.
struct Bt709Fixed {
  int shift;
  int y[3];
  int cb[3];
  int cr[3];
};
inline constexpr Bt709Fixed kBt709Q7{7, {23, 79, 8}, {-13, -43, 56}, {56, -51, -5}};
inline constexpr Bt709Fixed kBt709Q13{13, {1496, 5032, 508}, {-824, -2774, 3598}, {3598, -3268, -330}};

// Chroma planes cover ⌈width / 2⌉ × ⌈height / 2⌉ samples; a block cut by an odd edge
// repeats its last column or row. Fails with "bt709: ..." when a buffer is too small.
struct I420Planes {
  std::span<std::uint8_t> y;
  std::uint32_t y_stride;
  std::span<std::uint8_t> u;
  std::span<std::uint8_t> v;
  std::uint32_t uv_stride;
};
Status bgra_to_i420_bt709(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                          const Bt709Fixed& k, const I420Planes& out);

// NV12: Cb and Cr side by side in one plane, Cb first; uv_stride counts bytes.
struct Nv12Planes {
  std::span<std::uint8_t> y;
  std::uint32_t y_stride;
  std::span<std::uint8_t> uv;
  std::uint32_t uv_stride;
};
Status bgra_to_nv12_bt709(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                          const Bt709Fixed& k, const Nv12Planes& out);

}  // namespace quelbrin::encode
