// Capture side of the media path at 1080p and 4K: grabs (when a display is there),
// cursor, scaling to the stream size, and the screen list.
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "capture/capturer.hpp"
#include "capture/cursor.hpp"
#include "capture/resize.hpp"
#include "capture/scale.hpp"
#include "capture/screen_list.hpp"
#include "platform/fake/screen.hpp"

// Last: Xlib's macros would rename names in the headers above.
#include <X11/Xlib.h>
#undef Status

namespace quelbrin::capture {
namespace {

CapturedFrame noise(std::uint32_t w, std::uint32_t h) {
  CapturedFrame f{FrameBuffer::uninitialized(std::size_t{w} * h * 4), w, h, false};
  std::mt19937 rng(1);
  auto* p = f.data.mutable_data();
  for (std::size_t i = 0; i < f.data.size(); i += 4) {
    const std::uint32_t v = rng() | 0xFF000000u;
    std::memcpy(p + i, &v, 4);
  }
  return f;
}

void BM_ScaleToStream(benchmark::State& state) {
  const auto sw = static_cast<std::uint32_t>(state.range(0)), sh = static_cast<std::uint32_t>(state.range(1));
  const CapturedFrame source = noise(sw, sh);
  const StreamSize target = stream_size_for(sw, sh);
  for (auto _ : state) {
    CapturedFrame out = scale_to_stream(source, target);
    benchmark::DoNotOptimize(out.data.data());
  }
}
BENCHMARK(BM_ScaleToStream)->Args({3840, 2160})->Args({2560, 1440})->Args({1920, 1200})->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);

// One axis at a time, to see which pass costs what.
void BM_ScaleFrame(benchmark::State& state) {
  const CapturedFrame source = noise(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    CapturedFrame out = scale_frame(source, static_cast<std::uint32_t>(state.range(2)), static_cast<std::uint32_t>(state.range(3)));
    benchmark::DoNotOptimize(out.data.data());
  }
}
BENCHMARK(BM_ScaleFrame)->Args({3840, 2160, 1920, 2160})->Args({3840, 2160, 3840, 1080})->Unit(benchmark::kMillisecond);

// The resizer alone at the stream sizes, on one core (arg 4 = 0) or shared with a pool of
// that many helpers, so the pool's share of scale_to_stream's figure shows.
void BM_ConvolveResize(benchmark::State& state) {
  const auto sw = static_cast<std::uint32_t>(state.range(0)), sh = static_cast<std::uint32_t>(state.range(1));
  const auto dw = static_cast<std::uint32_t>(state.range(2)), dh = static_cast<std::uint32_t>(state.range(3));
  const CapturedFrame source = noise(sw, sh);
  std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
  StripPool pool(static_cast<unsigned>(state.range(4)));
  ResizeOptions options;
  options.pool = state.range(4) > 0 ? &pool : nullptr;
  options.opaque_only = true;
  const ScaleFilter filter = filter_for(sw, sh, dw, dh);
  for (auto _ : state) {
    benchmark::DoNotOptimize(convolve_resize(source.data.data(), sw, sh, out.data(), dw, dh, filter, options));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvolveResize)
    ->Args({3840, 2160, 1920, 1080, 0})->Args({3840, 2160, 1920, 1080, 3})
    ->Args({2560, 1440, 1920, 1080, 0})->Args({2560, 1440, 1920, 1080, 3})
    ->Unit(benchmark::kMillisecond);

void BM_DrawCursor(benchmark::State& state) {
  platform::fake::Screen screen;
  platform::CursorImage c{960, 540, 32, 32, 1, 1, std::vector<std::uint32_t>(32 * 32, 0x80404040u)};
  screen.cursor_image = c;
  CapturedFrame frame = noise(1920, 1080);
  for (auto _ : state) {
    CapturedFrame f = frame;  // shares the pixels, as the capture loop's last raw frame does
    draw_cursor(screen, f, 0, 0);
    benchmark::DoNotOptimize(f.data.data());
  }
}
BENCHMARK(BM_DrawCursor)->Unit(benchmark::kMicrosecond);

// Grabs the real display ($DISPLAY, e.g. Xvfb :1 -screen 0 1920x1080x24); skipped without
// one. Arg 0: duplication in steady state (a pixel changes before every grab, so each round
// is one damage report and one full grab); arg 1: plain copies of the rectangle.
void BM_GrabDisplay(benchmark::State& state) {
  Display* painter = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  if (!painter) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  auto monitors = display_enumerate();
  if (!monitors.ok()) {
    XCloseDisplay(painter);
    state.SkipWithError(monitors.error().c_str());
    return;
  }
  const platform::Monitor m = monitors->front();
  if (state.range(0) == 0) {
    Capturer c = open_capturer(0);
    unsigned long colour = 0;
    for (auto _ : state) {
      XSetForeground(painter, DefaultGC(painter, 0), ++colour & 0xFFFFFF);
      XDrawPoint(painter, DefaultRootWindow(painter), DefaultGC(painter, 0), 10, 10);
      XSync(painter, False);
      GrabResult r;
      for (int i = 0; i < 200 && r.kind != GrabResult::Kind::Frame; ++i) r = grab_frame(c);
      benchmark::DoNotOptimize(r.frame.data.data());
    }
  } else {
    platform::Screen& screen = platform::thread_screen();
    for (auto _ : state) {
      FrameBuffer buf = FrameBuffer::uninitialized(std::size_t{m.width} * m.height * 4);
      benchmark::DoNotOptimize(screen.grab_rect(m.x, m.y, m.width, m.height, buf.mutable_bytes()).ok());
    }
  }
  XCloseDisplay(painter);
}
BENCHMARK(BM_GrabDisplay)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ListScreens(benchmark::State& state) {
  platform::fake::Screen screen;
  screen.monitor_list = {{0, 0, 1920, 1080, true}};
  for (auto _ : state) {
    auto list = list_screens(screen);
    benchmark::DoNotOptimize(list.ok());
  }
}
BENCHMARK(BM_ListScreens)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelbrin::capture
