#pragma once
// The row kernels of the convolution resizer: the horizontal and the vertical pass over a
// run of rows, in plain C++, SSE2 and AVX2. All of them add the same integer products
// exactly, so they give the same bytes; the fastest the processor runs is picked once.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/resize_axis.hpp"

namespace quelbrin::capture {

enum class ResizeKernels { Portable, Sse2, Avx2 };

ResizeKernels best_resize_kernels();
bool resize_kernels_available(ResizeKernels kernels);

// An axis' weights in the layout its kernels read, made once per axis and kernel set.
struct HorizontalTaps {
  const ResizeAxis* axis = nullptr;
  ResizeKernels kernels = ResizeKernels::Portable;
  std::uint32_t src_width = 0;
  // AVX2: per pair of output pixels and group of four taps, the weight pairs of taps 0|1
  // then 2|3, each four times for the first pixel and four times for the second.
  std::vector<std::int32_t> pair_words;
  std::uint32_t groups = 0;
  // Outputs below this go eight at a time; the rest, whose last group would read past the
  // row, one at a time.
  std::uint32_t wide_end = 0;
};

struct VerticalTaps {
  const ResizeAxis* axis = nullptr;
  ResizeKernels kernels = ResizeKernels::Portable;
  // Per output row, the weights as pairs w[k] | w[k + 1] << 16 (a 0 pad after an odd count).
  std::vector<std::int32_t> pair_words;
  std::uint32_t pairs = 0;  // per output row
};

HorizontalTaps prepare_horizontal(const ResizeAxis& axis, std::uint32_t src_width, ResizeKernels kernels);
VerticalTaps prepare_vertical(const ResizeAxis& axis, ResizeKernels kernels);

// `rows` rows of src_width pixels from `src` into rows of axis.first.size() pixels at `dst`.
void horizontal_rows(const HorizontalTaps& h, const std::uint8_t* src, std::uint8_t* dst, std::uint32_t rows);

// Output rows [y0, y1) of `row_bytes` each into `dst`. `src` holds the source rows from
// number `src_row0` on (the axis counts rows from the top of the whole source).
void vertical_rows(const VerticalTaps& v, const std::uint8_t* src, std::uint32_t src_row0, std::size_t row_bytes,
                   std::uint8_t* dst, std::uint32_t y0, std::uint32_t y1);

}  // namespace quelbrin::capture
