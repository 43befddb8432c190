#include "capture/thumbnail.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>

namespace quelbrin::capture {
namespace {

float triangle(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

// One output position of a resample along an axis: the source window and its weights.
struct Window {
  std::uint32_t left = 0;
  std::vector<float> weights;
};

std::vector<Window> windows(std::uint32_t in, std::uint32_t out) {
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * sratio;
  std::vector<Window> all(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const auto left = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - support)), 0,
                                               static_cast<std::int64_t>(in) - 1);
    const auto right = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + support)), left + 1,
                                                static_cast<std::int64_t>(in));
    const float sample_at = centre - 0.5f;
    Window& w = all[o];
    w.left = static_cast<std::uint32_t>(left);
    float sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      const float k = triangle((static_cast<float>(i) - sample_at) / sratio);
      w.weights.push_back(k);
      sum += k;
    }
    if (sum != 0.0f)
      for (float& k : w.weights) k /= sum;
  }
  return all;
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

void png_to_vector(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}
void png_flush_nothing(png_structp) {}
void png_quiet(png_structp, png_const_charp) {}

}  // namespace

std::vector<std::uint8_t> resize_triangle(std::span<const std::uint8_t> rgba, std::uint32_t sw, std::uint32_t sh,
                                          std::uint32_t dw, std::uint32_t dh) {
  if (sw == dw && sh == dh) return {rgba.begin(), rgba.end()};
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0 || rgba.size() < std::size_t{sw} * sh * 4) return {};
  // Vertical pass first, kept in floating point; rounding happens once, at the end.
  const auto vy = windows(sh, dh);
  std::vector<float> mid(std::size_t{sw} * dh * 4, 0.0f);
  for (std::uint32_t y = 0; y < dh; ++y) {
    float* out = &mid[std::size_t{y} * sw * 4];
    for (std::size_t k = 0; k < vy[y].weights.size(); ++k) {
      const float w = vy[y].weights[k];
      const std::uint8_t* row = rgba.data() + (std::size_t{vy[y].left} + k) * sw * 4;
      for (std::size_t i = 0; i < std::size_t{sw} * 4; ++i) out[i] += w * static_cast<float>(row[i]);
    }
  }
  const auto vx = windows(sw, dw);
  std::vector<std::uint8_t> result(std::size_t{dw} * dh * 4);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const float* row = &mid[std::size_t{y} * sw * 4];
    for (std::uint32_t x = 0; x < dw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < vx[x].weights.size(); ++k) {
        const float* p = row + (std::size_t{vx[x].left} + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += vx[x].weights[k] * p[c];
      }
      for (int c = 0; c < 4; ++c) result[(std::size_t{y} * dw + x) * 4 + c] = to_byte(acc[c]);
    }
  }
  return result;
}

Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                 std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() < std::size_t{width} * height * 4)
    return make_error("png: geçersiz resim");
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet, png_quiet);
  if (!png) return make_error("png: yapı oluşturulamadı");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return make_error("png: yapı oluşturulamadı");
  }
  // libpng reports its errors by jumping back here; nothing between the jump and this
  // point owns a resource of its own.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return make_error("png: kodlama başarısız");
  }
  png_set_write_fn(png, &out, png_to_vector, png_flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace quelbrin::capture
