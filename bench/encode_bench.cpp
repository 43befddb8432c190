// H.264 at the stream's size: the colour conversion alone, and whole frames through
// encode_frame as the encode loop calls it (the software transform, or with
// QUELBRIN_NO_H264_MFT=1 the OpenH264 screen encoder): a moving patch on a desktop-like
// picture, so rate control has something to code every frame, and the same picture still, as
// the capture repeats it on a screen where nothing moves (flagged as a repeat, as the encode
// loop does). CPU time counts every thread's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "encode/encoder.hpp"
#include "encode/openh264.hpp"

namespace {

using namespace quelbrin;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;

std::vector<std::uint8_t> desktop_picture() {
  std::vector<std::uint8_t> px(std::size_t{kW} * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * kW + x) * 4];
      const bool window = x > 200 && x < 1500 && y > 100 && y < 900;
      p[0] = window ? 240 : static_cast<std::uint8_t>(x / 8);
      p[1] = window ? 240 : static_cast<std::uint8_t>(y / 5);
      p[2] = window ? static_cast<std::uint8_t>(((x / 9) ^ (y / 14)) & 1 ? 30 : 240) : 90;
      p[3] = 255;
    }
  }
  return px;
}

void move_patch(std::vector<std::uint8_t>& px, std::int64_t frame) {
  const std::uint32_t ox = 300 + static_cast<std::uint32_t>(frame * 13 % 1000);
  for (std::uint32_t y = 400; y < 560; ++y) {
    for (std::uint32_t x = ox; x < ox + 220; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * kW + x) * 4];
      p[0] = static_cast<std::uint8_t>(x + frame);
      p[1] = static_cast<std::uint8_t>(y * 3);
      p[2] = static_cast<std::uint8_t>(frame * 7);
    }
  }
}

void BM_Bt601ConversionOfOneFrame(benchmark::State& state) {
  const auto px = desktop_picture();
  std::vector<std::uint8_t> i420(std::size_t{kW} * kH * 3 / 2);
  for (auto _ : state) {
    encode::bgra_to_i420_bt601(px, kW, kH, i420);
    benchmark::DoNotOptimize(i420.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Bt601ConversionOfOneFrame)->Unit(benchmark::kMillisecond);

void BM_OpenH264EncodeFrame(benchmark::State& state) {
  auto px = desktop_picture();
  auto enc = encode::open_encoder(encode::VideoCodec::H264, kW, kH, 60, 6'000'000);
  std::int64_t frame = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      state.PauseTiming();
      move_patch(px, frame);
      state.ResumeTiming();
    }
    // A still picture comes as the capture repeats it: the same bytes, said so.
    auto out = encode::encode_frame(enc, kW, kH, px, frame % 120 == 0, state.range(0) == 1 && frame > 0);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      break;
    }
    bytes += out->size();
    ++frame;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(std::max<std::int64_t>(frame, 1)));
}
// 0: a patch moves every frame; 1: the picture stands still.
BENCHMARK(BM_OpenH264EncodeFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
