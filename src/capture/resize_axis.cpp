#include "capture/resize_axis.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quelbrin::capture {
namespace {

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

double hamming(double x) {
  x = std::fabs(x);
  if (x == 0.0) return 1.0;
  if (x >= 1.0) return 0.0;
  x *= std::numbers::pi;
  return std::sin(x) / x * (0.54 + 0.46 * std::cos(x));
}

std::uint64_t tap_sum(const ResizeAxis& a) {
  std::uint64_t t = 0;
  for (auto n : a.taps) t += n;
  return t;
}

}  // namespace

ResizeAxis make_resize_axis(std::uint32_t in, std::uint32_t out, ScaleFilter filter) {
  const double scale = static_cast<double>(in) / out;
  const double filterscale = std::max(scale, 1.0);
  const double support = 1.0 * filterscale;
  const auto window = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  ResizeAxis a;
  a.stride = window + (window & 1u);
  a.first.resize(out);
  a.taps.resize(out);
  a.weights.assign(std::size_t{out} * a.stride, 0);
  std::vector<double> w(window);
  auto kernel = filter == ScaleFilter::Bilinear ? triangle : hamming;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    const double lo = std::max(std::floor(center - support + 0.5), 0.0);
    const double hi = std::min(std::floor(center + support + 0.5), static_cast<double>(in));
    auto xmin = static_cast<std::uint32_t>(lo);
    auto count = static_cast<std::uint32_t>(std::max(hi - lo, 0.0));
    count = std::min(count, window);
    double sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      w[k] = kernel((xmin + k - center + 0.5) / filterscale);
      sum += w[k];
    }
    if (count == 0 || sum == 0.0) {
      // A window with no weight cannot happen for in, out >= 1, but must not divide by 0.
      xmin = std::min(static_cast<std::uint32_t>(center), in - 1);
      count = 1;
      w[0] = 1.0;
      sum = 1.0;
    }
    a.first[o] = xmin;
    a.taps[o] = count;
    a.max_taps = std::max(a.max_taps, count);
    // Rounded so the fixed-point weights of one position add up to exactly 1.0: a flat
    // colour stays that colour.
    std::int32_t total = 0;
    std::int16_t* dst = &a.weights[std::size_t{o} * a.stride];
    std::uint32_t biggest = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      dst[k] = static_cast<std::int16_t>(std::lround(w[k] / sum * (1 << kResizePrecision)));
      total += dst[k];
      if (dst[k] > dst[biggest]) biggest = k;
    }
    dst[biggest] = static_cast<std::int16_t>(dst[biggest] + ((1 << kResizePrecision) - total));
  }
  return a;
}

bool vertical_pass_first(const ResizeAxis& hx, const ResizeAxis& vy, std::uint32_t sw, std::uint32_t sh,
                         std::uint32_t dw, std::uint32_t dh) {
  const std::uint64_t kh = tap_sum(hx), kv = tap_sum(vy);  // summed over the output positions
  const std::uint64_t h_first = 2 * kh * sh + kv * dw;
  const std::uint64_t v_first = kv * sw + 2 * kh * dh;
  return v_first < h_first;
}

}  // namespace quelbrin::capture
