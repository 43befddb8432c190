#include "capture/scale.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "capture/resize.hpp"

namespace quelbrin::capture {
namespace {

// A float to u32 as a saturating cast: NaN gives 0, out-of-range values the nearest end.
std::uint32_t to_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

float ratio(float num, float den) {
  return den == 0.0f ? std::numeric_limits<float>::infinity() : num / den;
}

std::uint32_t at_least_two(std::uint32_t v) { return v < 3 ? 2 : v; }
std::uint32_t even(std::uint32_t v) { return v & ~1u; }

// Targets beyond this are refused as a resizer error instead of an allocation of
// gigabytes (eight 8K screens' worth of pixels).
constexpr std::uint64_t kMaxTargetPixels = 8ull * 7680 * 4320;

// One pool for the process. Scaling runs on the capture thread of the one session that
// streams; a second caller at the same moment works alone rather than wait for it. Never
// freed: a capture thread may still be scaling while the process exits.
struct SharedPool {
  std::mutex busy;
  StripPool pool;
};
SharedPool& shared_pool() {
  static SharedPool* const pool = new SharedPool;
  return *pool;
}

void premultiply(std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    const unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[i + c] = static_cast<std::uint8_t>((p[i + c] * a + 127) / 255);
  }
}

void unpremultiply(std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 4) {
    const unsigned a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c)
      p[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (p[i + c] * 255u + a / 2) / a));
  }
}

}  // namespace

namespace {
// Step one of the stream size: only a screen larger than 4K is scaled, and only then are
// its sides made even here; the final rounding comes after the 1080p step.
StreamSize fit_4k_raw(std::uint32_t w, std::uint32_t h) {
  if (w <= 3840 && h <= 2160) return {w, h};
  const float s = std::min(ratio(3840.0f, static_cast<float>(w)), ratio(2160.0f, static_cast<float>(h)));
  return {even(at_least_two(to_u32(static_cast<float>(w) * s))), even(at_least_two(to_u32(static_cast<float>(h) * s)))};
}
}  // namespace

StreamSize fit_4k(std::uint32_t w, std::uint32_t h) {
  const StreamSize f = fit_4k_raw(w, h);
  return {even(f.width), even(f.height)};
}

StreamSize stream_size_for(std::uint32_t w, std::uint32_t h) {
  auto [a, b] = fit_4k_raw(w, h);
  if (b > 1080 || a > 1920) {
    const float s = std::min(ratio(1920.0f, static_cast<float>(a)), ratio(1080.0f, static_cast<float>(b)));
    a = at_least_two(to_u32(static_cast<float>(a) * s));
    b = at_least_two(to_u32(static_cast<float>(b) * s));
  }
  return {even(a), even(b)};
}

ScaleFilter filter_for(std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th) {
  const float rw = static_cast<float>(sw) / static_cast<float>(std::max(tw, 1u));
  const float rh = static_cast<float>(sh) / static_cast<float>(std::max(th, 1u));
  return std::max(rw, rh) >= 2.0f ? ScaleFilter::Bilinear : ScaleFilter::Hamming;
}

CapturedFrame scale_frame(CapturedFrame frame, std::uint32_t tw, std::uint32_t th) {
  const std::uint32_t sw = frame.width, sh = frame.height;
  const bool drawn = frame.cursor_drawn;
  auto failed = [&] { return CapturedFrame{{}, sw, sh, drawn}; };
  if (frame.data.size() < frame.expected_size()) return failed();
  if (tw == 0 || th == 0) return CapturedFrame{{}, tw, th, drawn};
  if (std::uint64_t{tw} * th > kMaxTargetPixels || sw == 0 || sh == 0) return failed();

  const std::size_t src_len = static_cast<std::size_t>(frame.expected_size());
  const std::size_t dst_len = std::size_t{tw} * th * 4;
  FrameBuffer dst = FrameBuffer::uninitialized(dst_len);
  const ScaleFilter filter = filter_for(sw, sh, tw, th);
  // Premultiplying an opaque pixel changes nothing, and neither does dividing it out, so
  // an opaque frame (every captured one) goes through the resizer as it is; the resizer
  // checks the alpha as it reads the rows and gives up at the first transparent one.
  SharedPool& shared = shared_pool();
  std::unique_lock lock(shared.busy, std::try_to_lock);
  ResizeOptions options;
  options.pool = lock.owns_lock() ? &shared.pool : nullptr;
  options.opaque_only = true;
  ResizeResult result = convolve_resize(frame.data.data(), sw, sh, dst.mutable_data(), tw, th, filter, options);
  bool ok = result == ResizeResult::Done;
  if (result == ResizeResult::Transparent) {
    std::vector<std::uint8_t> pre(frame.data.data(), frame.data.data() + src_len);
    premultiply(pre.data(), src_len);
    frame.data.reset();
    options.opaque_only = false;
    ok = convolve_resize(pre.data(), sw, sh, dst.mutable_data(), tw, th, filter, options) == ResizeResult::Done;
    if (ok) unpremultiply(dst.mutable_data(), dst_len);
  }
  if (!ok) return failed();
  return CapturedFrame{std::move(dst), tw, th, drawn};
}

std::vector<ScaleStep> scale_plan(std::uint32_t w, std::uint32_t h, StreamSize target) {
  std::vector<ScaleStep> steps;
  StreamSize now{w, h};
  if (w > 3840 || h > 2160) {
    const StreamSize fit = fit_4k(w, h);
    if (fit != now) {
      steps.push_back({fit, filter_for(now.width, now.height, fit.width, fit.height)});
      now = fit;
    }
  }
  if (now != target) steps.push_back({target, filter_for(now.width, now.height, target.width, target.height)});
  return steps;
}

CapturedFrame scale_to_stream(CapturedFrame frame, StreamSize target) {
  for (const ScaleStep& step : scale_plan(frame.width, frame.height, target)) {
    frame = scale_frame(std::move(frame), step.to.width, step.to.height);
    // A failed first step leaves the source size on an empty frame: stop there, the
    // empty data already marks the failure.
    if (frame.data.empty()) break;
  }
  return frame;
}

}  // namespace quelbrin::capture
