#include "encode/av1.hpp"

#include <algorithm>
#include <thread>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <fmt/format.h>

#include "encode/yuv709.hpp"

namespace quelbrin::encode {

class Av1Context {
 public:
  aom_codec_ctx_t codec{};
  std::int64_t next_pts = 0;
  ~Av1Context() { aom_codec_destroy(&codec); }
};

void Av1ContextDeleter::operator()(Av1Context* context) const noexcept { delete context; }

namespace {

constexpr std::uint32_t kMinSide = 16;
constexpr std::uint32_t kMaxSide = 65535;
// Quantizer index 100 of 0..255; libaom's 0..63 scale maps q to index 4q below 63.
constexpr unsigned kMaxQuantizer = 25;
constexpr int kSpeedPreset = 10;

std::string codec_error(const char* prefix, aom_codec_ctx_t* codec) {
  const char* detail = aom_codec_error_detail(codec);
  return fmt::format("{}{}", prefix, detail && *detail ? detail : aom_codec_error(codec));
}

std::size_t chroma_size(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2);
}

}  // namespace

Av1Settings av1_settings_for(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                             std::uint32_t bitrate) {
  const std::uint32_t rate = fps == 0 ? 1 : fps;
  const std::uint64_t interval = std::max<std::uint64_t>(4ull * fps, 60);
  // The encoder picks its own threading; libaom needs to be told, so it gets what the
  // machine has, up to the four that pay off for one 1080p tile.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return Av1Settings{width,
                     height,
                     rate,
                     std::max<std::uint32_t>(1, bitrate / 1000),
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(interval, INT32_MAX)),
                     std::min(hw, 4u)};
}

Result<Av1ContextPtr> open_av1_context(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       std::uint32_t bitrate) {
  // libaom accepts tiny and huge sides that the stream must not carry; reject them the way
  // the encoder's own validation would, so the caller falls back.
  if (width < kMinSide || width > kMaxSide) {
    return make_error(fmt::format("libaom: g_w {} out of range [{}..{}]", width, kMinSide, kMaxSide));
  }
  if (height < kMinSide || height > kMaxSide) {
    return make_error(fmt::format("libaom: g_h {} out of range [{}..{}]", height, kMinSide, kMaxSide));
  }
  const Av1Settings s = av1_settings_for(width, height, fps, bitrate);
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  aom_codec_enc_cfg_t cfg;
  if (aom_codec_err_t e = aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME); e != AOM_CODEC_OK) {
    return make_error(fmt::format("libaom: {}", aom_codec_err_to_string(e)));
  }
  cfg.g_w = s.width;
  cfg.g_h = s.height;
  cfg.g_timebase = aom_rational{1, static_cast<int>(std::min<std::uint32_t>(s.timebase_den, INT32_MAX))};
  cfg.g_threads = s.threads;
  cfg.g_profile = 0;  // 8-bit 4:2:0
  cfg.g_bit_depth = AOM_BITS_8;
  cfg.g_input_bit_depth = 8;
  cfg.g_lag_in_frames = 0;
  cfg.g_error_resilient = 0;
  cfg.g_pass = AOM_RC_ONE_PASS;
  cfg.rc_end_usage = AOM_CBR;
  cfg.rc_target_bitrate = s.target_kbps;
  cfg.rc_min_quantizer = 0;
  cfg.rc_max_quantizer = kMaxQuantizer;
  cfg.kf_mode = AOM_KF_AUTO;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = s.max_keyframe_interval;
  cfg.save_as_annexb = 0;

  Av1ContextPtr context(new Av1Context);
  if (aom_codec_enc_init(&context->codec, iface, &cfg, 0) != AOM_CODEC_OK) {
    return make_error(codec_error("libaom: ", &context->codec));
  }
  struct Control {
    int id;
    int value;
  };
  for (const Control& c : {Control{AOME_SET_CPUUSED, kSpeedPreset},
                           Control{AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN},
                           Control{AV1E_SET_COLOR_RANGE, AOM_CR_STUDIO_RANGE},
                           Control{AV1E_SET_CHROMA_SAMPLE_POSITION, AOM_CSP_UNKNOWN}}) {
    if (aom_codec_control(&context->codec, c.id, c.value) != AOM_CODEC_OK) {
      return make_error(codec_error("libaom: ", &context->codec));
    }
  }
  return context;
}

Result<Av1EncoderPtr> open_av1_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                       std::uint32_t bitrate) {
  auto context = open_av1_context(width, height, fps, bitrate);
  if (!context) return std::move(context).take_error();
  Av1EncoderPtr e(new Av1Encoder);
  e->context = std::move(*context);
  e->y.assign(static_cast<std::size_t>(width) * height, 0);
  e->u.assign(chroma_size(width, height), 0);
  e->v.assign(chroma_size(width, height), 0);
  e->width = width;
  e->height = height;
  e->bitrate = bitrate;
  e->fps = fps;
  return e;
}

Result<EncodedBytes> av1_encode(Av1Encoder& encoder, std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> bgra, bool force_keyframe) {
  if (width != encoder.width || height != encoder.height || !encoder.context) {
    return make_error("av1 boyut değişti");
  }
  const std::uint32_t c_stride = (width + 1) / 2;
  if (Status s = bgra_to_i420_bt709(bgra, width, height, kBt709Q7,
                                    I420Planes{encoder.y, width, encoder.u, encoder.v, c_stride});
      !s) {
    return std::move(s).take_error();
  }
  if (force_keyframe) {
    // A fresh context starts with a key frame; the request is never passed per frame.
    auto fresh = open_av1_context(encoder.width, encoder.height, encoder.fps, encoder.bitrate);
    if (!fresh) return std::move(fresh).take_error();
    encoder.context = std::move(*fresh);
  }

  // libaom copies the picture into its own look-ahead slot, so our planes are lent, not copied.
  aom_image_t image;
  if (!aom_img_wrap(&image, AOM_IMG_FMT_I420, width, height, 1, encoder.y.data())) {
    return make_error("libaom send: image wrap failed");
  }
  image.planes[AOM_PLANE_Y] = encoder.y.data();
  image.planes[AOM_PLANE_U] = encoder.u.data();
  image.planes[AOM_PLANE_V] = encoder.v.data();
  image.stride[AOM_PLANE_Y] = static_cast<int>(width);
  image.stride[AOM_PLANE_U] = static_cast<int>(c_stride);
  image.stride[AOM_PLANE_V] = static_cast<int>(c_stride);
  image.range = AOM_CR_STUDIO_RANGE;

  Av1Context& ctx = *encoder.context;
  if (aom_codec_encode(&ctx.codec, &image, ctx.next_pts, 1, 0) != AOM_CODEC_OK) {
    return make_error(codec_error("libaom send: ", &ctx.codec));
  }
  ++ctx.next_pts;

  EncodedBytes out;
  aom_codec_iter_t iter = nullptr;
  while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx.codec, &iter)) {
    if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
    const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    out.insert(out.end(), data, data + pkt->data.frame.sz);
  }
  if (out.empty()) return make_error("libaom boş");
  return out;
}

Status av1_set_bitrate(Av1Encoder& encoder, std::uint32_t bitrate) {
  if (bitrate == encoder.bitrate) return {};
  auto fresh = open_av1_context(encoder.width, encoder.height, encoder.fps, bitrate);
  if (!fresh) return std::move(fresh).take_error();
  encoder.context = std::move(*fresh);
  encoder.bitrate = bitrate;
  return {};
}

void release_av1_encoder(Av1Encoder* encoder) noexcept { delete encoder; }

}  // namespace quelbrin::encode
