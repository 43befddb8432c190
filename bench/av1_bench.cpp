// AV1 at 1080p on screen-like content: libaom (real-time, no lag, screen tuning) against
// rav1e with the same settings, one frame per call. The figure that matters is whether
// every frame comes back as its own packet, and how long one frame takes to come out.
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <rav1e/rav1e.h>

#include "encode/av1.hpp"
#include "encode/yuv709.hpp"

namespace {

using quelbrin::encode::Av1EncoderPtr;

constexpr std::uint32_t kW = 1920, kH = 1080, kFps = 60, kBitrate = 5'000'000;

// A desktop: flat background, a few windows with text-like strokes, and per frame a
// typing line and a moving pointer-sized block, so consecutive frames differ a little.
std::vector<std::uint8_t> desktop_frame(int n) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kW + x) * 4];
      std::uint8_t b = 0x6B, g = 0x4A, r = 0x20;  // wallpaper
      const bool window = (x > 100 && x < 1100 && y > 80 && y < 900) || (x > 1200 && x < 1850 && y > 200 && y < 700);
      if (window) {
        b = g = r = 0xF4;
        const bool text_row = (y / 18) % 2 == 0 && (y % 18) > 4 && (y % 18) < 14;
        const bool glyph = ((x * 7 + y * 3) / 5) % 3 != 0 && (x / 9) % 7 != 0;
        if (text_row && glyph && x % 600 < 560) b = g = r = 0x22;
      }
      if (y > 80 && y < 110 && x > 100 && x < 1100) {
        b = 0xC0;
        g = 0x70;
        r = 0x30;  // title bar
      }
      p[0] = b;
      p[1] = g;
      p[2] = r;
      p[3] = 0xFF;
    }
  }
  // Typing: a growing run of glyphs on one line; a block that moves like a pointer.
  const std::uint32_t typed = 120 + static_cast<std::uint32_t>(n % 60) * 9;
  for (std::uint32_t y = 860; y < 872; ++y) {
    for (std::uint32_t x = 120; x < 120 + typed; ++x) {
      if ((x / 3) % 3 == 0) continue;
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kW + x) * 4];
      p[0] = p[1] = p[2] = 0x10;
    }
  }
  const std::uint32_t cx = 300 + static_cast<std::uint32_t>(n * 13 % 1200), cy = 300 + static_cast<std::uint32_t>(n * 7 % 500);
  for (std::uint32_t y = cy; y < cy + 20; ++y) {
    for (std::uint32_t x = cx; x < cx + 12; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kW + x) * 4];
      p[0] = p[1] = p[2] = 0x00;
    }
  }
  return px;
}

const std::vector<std::vector<std::uint8_t>>& frames() {
  static const auto all = [] {
    std::vector<std::vector<std::uint8_t>> v;
    for (int i = 0; i < 16; ++i) v.push_back(desktop_frame(i));
    return v;
  }();
  return all;
}

void BM_Bt709ToI420_1080p(benchmark::State& state) {
  const auto& px = frames()[0];
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  for (auto _ : state) {
    auto s = quelbrin::encode::bgra_to_i420_bt709(px, kW, kH, quelbrin::encode::kBt709Q7,
                                                  {y, kW, u, v, kW / 2});
    benchmark::DoNotOptimize(s);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Bt709ToI420_1080p)->Unit(benchmark::kMillisecond);

// Steady state of the real backend: conversion + libaom, one packet expected per frame.
void BM_Av1Libaom_Frame_1080p(benchmark::State& state) {
  auto opened = quelbrin::encode::open_av1_encoder(kW, kH, kFps, kBitrate);
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  Av1EncoderPtr enc = std::move(*opened);
  int n = 0;
  (void)quelbrin::encode::av1_encode(*enc, kW, kH, frames()[0], false);  // the opening key frame
  std::int64_t empty = 0, bytes = 0;
  for (auto _ : state) {
    auto out = quelbrin::encode::av1_encode(*enc, kW, kH, frames()[static_cast<std::size_t>(++n) % 16], false);
    if (!out) ++empty;
    else bytes += static_cast<std::int64_t>(out->size());
  }
  state.counters["frames_without_packet"] = static_cast<double>(empty);
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Av1Libaom_Frame_1080p)->Unit(benchmark::kMillisecond)->Iterations(60);

// A keyframe request: a fresh context and its key frame.
void BM_Av1Libaom_Keyframe_1080p(benchmark::State& state) {
  auto opened = quelbrin::encode::open_av1_encoder(kW, kH, kFps, kBitrate);
  if (!opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  Av1EncoderPtr enc = std::move(*opened);
  int n = 0;
  for (auto _ : state) {
    auto out = quelbrin::encode::av1_encode(*enc, kW, kH, frames()[static_cast<std::size_t>(++n) % 16], true);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Av1Libaom_Keyframe_1080p)->Unit(benchmark::kMillisecond)->Iterations(10);

// rav1e with the same settings (speed 10, low latency, bitrate, quantizer 100, key frame
// interval 0..240) and the smallest look-ahead it accepts. Reported: how many frames go in
// before the first packet comes out, and the time per frame sent.
void BM_Av1Rav1e_Frame_1080p(benchmark::State& state) {
  RaConfig* cfg = rav1e_config_default();
  rav1e_config_parse_int(cfg, "width", kW);
  rav1e_config_parse_int(cfg, "height", kH);
  rav1e_config_parse_int(cfg, "speed", 10);
  rav1e_config_parse_int(cfg, "bitrate", kBitrate);
  rav1e_config_parse_int(cfg, "quantizer", 100);
  rav1e_config_parse_int(cfg, "min_quantizer", 0);
  rav1e_config_parse_int(cfg, "min_key_frame_interval", 0);
  rav1e_config_parse_int(cfg, "key_frame_interval", 240);
  rav1e_config_parse(cfg, "low_latency", "true");
  rav1e_config_parse(cfg, "tune", "psychovisual");
  rav1e_config_parse_int(cfg, "rdo_lookahead_frames", static_cast<int>(state.range(0)));
  rav1e_config_set_time_base(cfg, RaRational{1, kFps});
  rav1e_config_set_pixel_format(cfg, 8, RA_CHROMA_SAMPLING_CS420, RA_CHROMA_SAMPLE_POSITION_UNKNOWN,
                                RA_PIXEL_RANGE_LIMITED);
  RaContext* ctx = rav1e_context_new(cfg);
  rav1e_config_unref(cfg);
  if (!ctx) {
    state.SkipWithError("rav1e: context refused");
    return;
  }
  std::vector<std::uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  std::int64_t sent = 0, without_packet = 0, first_packet_after = -1;
  for (auto _ : state) {
    const auto& px = frames()[static_cast<std::size_t>(sent) % 16];
    (void)quelbrin::encode::bgra_to_i420_bt709(px, kW, kH, quelbrin::encode::kBt709Q7, {y, kW, u, v, kW / 2});
    RaFrame* f = rav1e_frame_new(ctx);
    rav1e_frame_fill_plane(f, 0, y.data(), y.size(), kW, 1);
    rav1e_frame_fill_plane(f, 1, u.data(), u.size(), kW / 2, 1);
    rav1e_frame_fill_plane(f, 2, v.data(), v.size(), kW / 2, 1);
    rav1e_send_frame(ctx, f);
    rav1e_frame_unref(f);
    ++sent;
    int packets = 0;
    for (;;) {
      RaPacket* p = nullptr;
      const RaEncoderStatus st = rav1e_receive_packet(ctx, &p);
      if (st == RA_ENCODER_STATUS_SUCCESS) {
        ++packets;
        rav1e_packet_unref(p);
        continue;
      }
      if (st == RA_ENCODER_STATUS_ENCODED) continue;
      break;
    }
    if (packets == 0) ++without_packet;
    if (packets > 0 && first_packet_after < 0) first_packet_after = sent;
  }
  rav1e_context_unref(ctx);
  state.counters["frames_without_packet"] = static_cast<double>(without_packet);
  state.counters["first_packet_after_frames"] = static_cast<double>(first_packet_after);
}
BENCHMARK(BM_Av1Rav1e_Frame_1080p)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
