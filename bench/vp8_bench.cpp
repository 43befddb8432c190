// The VP8 backend at 1080p: one lossy WebP still per frame, so every frame is a key frame
// and the quality is the only lever on cost and size.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "encode/vp8.hpp"
#include "encode/yuv709.hpp"

namespace {

constexpr std::uint32_t kW = 1920, kH = 1080;

std::vector<std::uint8_t> text_screen() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kW + x) * 4];
      const bool ink = (y / 18) % 2 == 0 && (y % 18) > 4 && ((x * 7 + y * 3) / 5) % 3 != 0 && (x / 9) % 7 != 0;
      const std::uint8_t v = ink ? 0x22 : 0xF4;
      p[0] = v;
      p[1] = v;
      p[2] = x < 200 ? 0x30 : v;
      p[3] = 0xFF;
    }
  }
  return px;
}

void BM_Vp8Webp_Frame_1080p(benchmark::State& state) {
  const auto px = text_screen();
  const quelbrin::encode::Vp8Encoder enc{quelbrin::encode::vp8_quality_for(static_cast<std::uint32_t>(state.range(0)))};
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto out = quelbrin::encode::vp8_encode(enc, kW, kH, px, false);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    bytes += static_cast<std::int64_t>(out->size());
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Vp8Webp_Frame_1080p)->Arg(2'500'000)->Arg(8'000'000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The transform path's conversion: BT.709 into NV12 at 7 fractional bits (the software
// transform's) or 13 (a hardware one's).
void BM_Bt709ToNv12_1080p(benchmark::State& state) {
  const auto px = text_screen();
  std::vector<std::uint8_t> nv12(kW * kH * 3 / 2);
  const std::span<std::uint8_t> all(nv12);
  const auto& k = state.range(0) == 7 ? quelbrin::encode::kBt709Q7 : quelbrin::encode::kBt709Q13;
  for (auto _ : state) {
    auto s = quelbrin::encode::bgra_to_nv12_bt709(px, kW, kH, k, {all.first(kW * kH), kW, all.subspan(kW * kH), kW});
    benchmark::DoNotOptimize(s);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Bt709ToNv12_1080p)->Arg(7)->Arg(13)->Unit(benchmark::kMillisecond);

}  // namespace
