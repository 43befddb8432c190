#pragma once
// The pieces of a screen thumbnail: a triangle-filter resample, PNG encoding and base64.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace quelbrin::capture {

// Resizes an RGBA (4 bytes per pixel, top-down) picture to exactly dw × dh with a separable
// triangle filter, vertical pass first; the window widens with the reduction factor. A
// picture already at dw × dh comes back unchanged.
std::vector<std::uint8_t> resize_triangle(std::span<const std::uint8_t> rgba, std::uint32_t sw, std::uint32_t sh,
                                          std::uint32_t dw, std::uint32_t dh);

// 8-bit RGBA PNG (colour type 6), fast compression, adaptive row filters.
Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height);

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace quelbrin::capture
