#include "encode/openh264.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "encode/bgra_avx2.hpp"
#include "util/vector_loop.hpp"

namespace quelbrin::encode {

struct OpenH264Encoder {
  ISVCEncoder* encoder = nullptr;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  int trace_level = WELS_LOG_QUIET;
  int data_format = videoFormatI420;
  SFrameBSInfo bitstream{};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> initialised;
  // Every byte is rewritten by each conversion, so one buffer serves all frames.
  std::vector<std::uint8_t> i420;
};

void release_openh264_encoder(OpenH264Encoder* encoder) noexcept {
  if (encoder == nullptr) return;
  if (encoder->encoder != nullptr) {
    encoder->encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder->encoder);
  }
  delete encoder;
}

namespace {

Error native_error(int code) { return make_error(fmt::format("OpenH264 encountered an error. Native:{}", code)); }

SEncParamExt parameters(ISVCEncoder& enc, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                        std::uint32_t bitrate, int* rc) {
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  *rc = enc.GetDefaultParams(&p);
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const int bps = static_cast<int>(std::min<std::uint32_t>(bitrate, 0x7fffffff));
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = w;
  p.iPicHeight = h;
  p.iTargetBitrate = bps;
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = static_cast<float>(fps);
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = w;
  layer.iVideoHeight = h;
  layer.fFrameRate = static_cast<float>(fps);
  layer.iSpatialBitrate = bps;
  layer.iMaxSpatialBitrate = bps;
  layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  layer.sSliceArgument.uiSliceNum = 1;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = 4 * fps;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = true;
  p.iMaxQp = 51;
  p.iMinQp = 0;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 4;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = true;
  p.bEnableAdaptiveQuant = true;
  p.bEnableSceneChangeDetect = true;
  return p;
}

Status initialise(OpenH264Encoder& e, std::uint32_t width, std::uint32_t height) {
  const auto [lo, hi] = std::minmax(width, height);
  if (hi > 3840 || lo > 2160) {
    return make_error(
        "OpenH264 encountered an error: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
  }
  int rc = 0;
  SEncParamExt p = parameters(*e.encoder, width, height, e.fps, e.bitrate, &rc);
  if (rc != 0) return native_error(rc);
  // Quiet before the initialisation too: otherwise its parameter notes land on stderr.
  e.encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &e.trace_level);
  if ((rc = e.encoder->InitializeExt(&p)) != 0) return native_error(rc);
  if ((rc = e.encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &e.trace_level)) != 0) return native_error(rc);
  if ((rc = e.encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &e.data_format)) != 0) return native_error(rc);
  e.initialised = std::pair{width, height};
  return Status::success();
}

}  // namespace

Result<OpenH264EncoderPtr> open_openh264_encoder(std::uint32_t fps, std::uint32_t bitrate) {
  ISVCEncoder* raw = nullptr;
  if (const int rc = WelsCreateSVCEncoder(&raw); rc != 0 || raw == nullptr) return native_error(rc);
  OpenH264EncoderPtr e(new OpenH264Encoder);
  e->encoder = raw;
  e->fps = fps;
  e->bitrate = bitrate;
  return e;
}

namespace {

// Plain loops over one row (or row pair) each, so the compiler can vectorise them.
QUELBRIN_VECTOR_LOOP void luma_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t w) {
  for (std::size_t x = 0; x < w; ++x) {
    const std::uint16_t b = src[4 * x];
    const std::uint16_t g = src[4 * x + 1];
    const std::uint16_t r = src[4 * x + 2];
    // 66 r + 129 g + 25 b stays below 2^16 for 8-bit inputs.
    dst[x] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(66 * r + 129 * g + 25 * b) >> 8) + 16;
  }
}

QUELBRIN_VECTOR_LOOP void chroma_row(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* u,
                                     std::uint8_t* v, std::size_t half_w) {
  for (std::size_t bx = 0; bx < half_w; ++bx) {
    const std::int32_t bs = row0[8 * bx] + row0[8 * bx + 4] + row1[8 * bx] + row1[8 * bx + 4];
    const std::int32_t gs = row0[8 * bx + 1] + row0[8 * bx + 5] + row1[8 * bx + 1] + row1[8 * bx + 5];
    const std::int32_t rs = row0[8 * bx + 2] + row0[8 * bx + 6] + row1[8 * bx + 2] + row1[8 * bx + 6];
    // Both numerators stay positive for any input, so the shift truncates toward zero.
    u[bx] = static_cast<std::uint8_t>((131072 + 112 * bs - 38 * rs - 74 * gs) >> 10);
    v[bx] = static_cast<std::uint8_t>((131072 + 112 * rs - 94 * gs - 18 * bs) >> 10);
  }
}

#if defined(__x86_64__)
// The same rows by hand for AVX2, bit for bit theirs. Green's 129 is no signed byte, so it
// goes in as 64 + 65 over two multiply-adds; the luma sums pass 32767 but stay below 2^16,
// where wrapping 16-bit adds and a logical shift still give them exactly.
__attribute__((target("avx2"))) __m256i luma_sums(const std::uint8_t* p, __m256i k1, __m256i k2) {
  const __m256i px = avx2::load(p);
  return _mm256_add_epi16(_mm256_maddubs_epi16(px, k1), _mm256_maddubs_epi16(px, k2));
}

__attribute__((target("avx2"))) void luma_row_avx2(const std::uint8_t* src, std::uint8_t* dst, std::size_t w) {
  const __m256i k1 = avx2::pixel_weights(25, 64, 66);
  const __m256i k2 = avx2::pixel_weights(0, 65, 0);
  const __m256i sixteen = _mm256_set1_epi16(16);
  std::size_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const std::uint8_t* p = src + 4 * x;
    const __m256i y01 = _mm256_hadd_epi16(luma_sums(p, k1, k2), luma_sums(p + 32, k1, k2));
    const __m256i y23 = _mm256_hadd_epi16(luma_sums(p + 64, k1, k2), luma_sums(p + 96, k1, k2));
    const __m256i y = _mm256_packus_epi16(_mm256_add_epi16(_mm256_srli_epi16(y01, 8), sixteen),
                                          _mm256_add_epi16(_mm256_srli_epi16(y23, 8), sixteen));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), avx2::pixel_order(y));
  }
  if (x < w) luma_row(src + 4 * x, dst + x, w - x);
}

// One chroma plane's values of 8 blocks from their channel sums (blocks 0 1 2 3 and 4 5 6 7),
// as 32-bit lanes: blocks 0 1 4 5 in the low 128 bits, 2 3 6 7 in the high.
__attribute__((target("avx2"))) __m256i chroma_values(__m256i sums0, __m256i sums1, __m256i k) {
  const __m256i s = _mm256_hadd_epi32(_mm256_madd_epi16(sums0, k), _mm256_madd_epi16(sums1, k));
  return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(131072)), 10);
}

__attribute__((target("avx2"))) void chroma_row_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                                     std::uint8_t* u, std::uint8_t* v, std::size_t half_w) {
  // Blue, green, red, alpha: the channel order of the sums.
  const __m256i ku = _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
  const __m256i kv = _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
  std::size_t bx = 0;
  for (; bx + 8 <= half_w; bx += 8) {
    const std::size_t at = 8 * bx;
    const __m256i sums0 = avx2::block_sums(row0 + at, row1 + at);
    const __m256i sums1 = avx2::block_sums(row0 + at + 32, row1 + at + 32);
    const __m256i uv = _mm256_packs_epi32(chroma_values(sums0, sums1, ku), chroma_values(sums0, sums1, kv));
    const __m128i out = avx2::chroma_bytes<false>(uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + bx), out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + bx), _mm_unpackhi_epi64(out, out));
  }
  if (bx < half_w) chroma_row(row0 + 8 * bx, row1 + 8 * bx, u + bx, v + bx, half_w - bx);
}
#endif

}  // namespace

// The coefficients are multiples of 1/256 and the chroma inputs quarter steps, so every
// single-precision product and fused sum of the reference formula is exact; integer
// arithmetic with the same scale gives the same bytes, truncation included.
void bgra_to_i420_bt601(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                        std::span<std::uint8_t> out) {
  const std::size_t w = width;
  const std::size_t h = height;
  std::uint8_t* y_plane = out.data();
  std::uint8_t* u_plane = y_plane + w * h;
  std::uint8_t* v_plane = u_plane + (w / 2) * (h / 2);
  const std::uint8_t* src = bgra.data();
  auto* luma = luma_row;
  auto* chroma = chroma_row;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    luma = luma_row_avx2;
    chroma = chroma_row_avx2;
  }
#endif
  for (std::size_t y = 0; y < h; ++y) luma(src + y * w * 4, y_plane + y * w, w);
  for (std::size_t by = 0; by < h / 2; ++by) {
    const std::uint8_t* row0 = src + (2 * by) * w * 4;
    chroma(row0, row0 + w * 4, u_plane + by * (w / 2), v_plane + by * (w / 2), w / 2);
  }
}

Result<EncodedBytes> openh264_encode(OpenH264Encoder& e, std::uint32_t width, std::uint32_t height,
                                     std::span<const std::uint8_t> bgra, bool force_keyframe) {
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (width % 2 != 0 || height % 2 != 0 || bgra.size() != pixels * 4) {
    return make_error(fmt::format("OpenH264 encountered an error: frame {}x{} with {} bytes is not an even-sided "
                                  "BGRA picture",
                                  width, height, bgra.size()));
  }
  if (force_keyframe) e.encoder->ForceIntraFrame(true);

  e.i420.resize(pixels * 3 / 2);
  bgra_to_i420_bt601(bgra, width, height, e.i420);

  if (!e.initialised || *e.initialised != std::pair{width, height}) {
    if (e.initialised) e.encoder->Uninitialize();
    e.initialised.reset();
    if (auto st = initialise(e, width, height); !st) return std::move(st).take_error();
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  const int w = static_cast<int>(width);
  pic.iStride[0] = w;
  pic.iStride[1] = w / 2;
  pic.iStride[2] = w / 2;
  pic.pData[0] = e.i420.data();
  pic.pData[1] = e.i420.data() + pixels;
  pic.pData[2] = e.i420.data() + pixels + pixels / 4;
  pic.iPicWidth = w;
  pic.iPicHeight = static_cast<int>(height);
  pic.uiTimeStamp = 0;

  std::memset(&e.bitstream, 0, sizeof e.bitstream);
  if (const int rc = e.encoder->EncodeFrame(&pic, &e.bitstream); rc != 0) return native_error(rc);

  EncodedBytes out;
  const int layers = std::clamp(e.bitstream.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  std::size_t total = 0;
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& layer = e.bitstream.sLayerInfo[i];
    for (int j = 0; j < layer.iNalCount; ++j) total += static_cast<std::size_t>(layer.pNalLengthInByte[j]);
  }
  out.reserve(total);
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& layer = e.bitstream.sLayerInfo[i];
    std::size_t offset = 0;
    for (int j = 0; j < layer.iNalCount; ++j) {
      const auto len = static_cast<std::size_t>(layer.pNalLengthInByte[j]);
      out.insert(out.end(), layer.pBsBuf + offset, layer.pBsBuf + offset + len);
      offset += len;
    }
  }
  return out;
}

}  // namespace quelbrin::encode
