#pragma once
// Test pictures in the capture format: BGRA, four bytes a pixel, rows without padding.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quelbrin::testing {

inline std::vector<std::uint8_t> solid_bgra(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                                            std::uint8_t b, std::uint8_t alpha = 0) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = b;
    out[i + 1] = g;
    out[i + 2] = r;
    out[i + 3] = alpha;
  }
  return out;
}

}  // namespace quelbrin::testing
