#include "encode/encoder.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "util/log.hpp"
#include "util/panic.hpp"

namespace quelbrin::encode {

namespace {

constexpr const char* kEncode = log::target::kEncode;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

EncoderBackend open_openh264_or_die(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                    std::uint32_t bitrate) {
  log::info(kEncode, "encode: openh264 ({}x{}, {} kbps)", width, height, bitrate / 1000);
  auto first = open_openh264_encoder(fps, bitrate);
  if (first) return std::move(first).value();
  log::error(kEncode, "openh264 açılamadı: {}", first.error());
  auto second = open_openh264_encoder(fps, bitrate);
  if (second) return std::move(second).value();
  fatal(fmt::format("openh264 kritik: {}", second.error()));
}

EncoderBackend open_h264_chain(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                               std::uint32_t bitrate) {
  if (auto started = start_media_foundation_once(); !started) {
    log::warn(kEncode, "MF H.264 açılamadı ({}) — openh264 fallback", started.error());
    return open_openh264_or_die(width, height, fps, bitrate);
  }
  if (auto hw = open_mf_hardware_encoder(width, height, fps, bitrate)) return std::move(*hw);
  auto sw = open_mf_software_encoder(width, height, fps, bitrate);
  if (sw) return std::move(sw).value();
  log::warn(kEncode, "MF H.264 açılamadı ({}) — openh264 fallback", sw.error());
  return open_openh264_or_die(width, height, fps, bitrate);
}

VideoCodec codec_of(const EncoderBackend& backend) {
  return std::visit(Overloaded{[](const Vp8Encoder&) { return VideoCodec::VP8; },
                               [](const Av1EncoderPtr&) { return VideoCodec::AV1; },
                               [](const auto&) { return VideoCodec::H264; }},
                    backend);
}

}  // namespace

VideoEncoder open_encoder(VideoCodec codec, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          std::uint32_t bitrate) {
  const std::uint32_t kbps = bitrate / 1000;
  VideoEncoder enc{.backend = Vp8Encoder{}, .width = width, .height = height, .fps = fps, .bitrate = bitrate};
  switch (codec) {
    case VideoCodec::VP8:
    case VideoCodec::VP9:
      log::info(kEncode, "encode: VP8/libwebp ({}x{}, {} kbps){}", width, height, kbps,
                codec == VideoCodec::VP9 ? " [VP9 tercihi→VP8]" : "");
      enc.backend = Vp8Encoder{vp8_quality_for(bitrate)};
      break;
    case VideoCodec::AV1: {
      auto av1 = open_av1_encoder(width, height, fps, bitrate);
      if (av1) {
        log::info(kEncode, "encode: av1 ({}x{}, {} kbps)", width, height, kbps);
        enc.backend = std::move(av1).value();
      } else {
        log::warn(kEncode, "AV1 açılamadı ({}) — H264'e düş", av1.error());
        enc.backend = open_h264_chain(width, height, fps, bitrate);
      }
      break;
    }
    case VideoCodec::H264:
    case VideoCodec::H265:
      enc.backend = open_h264_chain(width, height, fps, bitrate);
      break;
  }
  enc.effective_codec = codec_of(enc.backend);
  return enc;
}

Result<EncodedBytes> encode_frame(VideoEncoder& encoder, std::uint32_t width, std::uint32_t height,
                                  std::span<const std::uint8_t> bgra, bool force_keyframe, bool repeat) {
  // width * height < 2^62 keeps the byte count (x4) inside 64 bits.
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (width == 0 || height == 0 || pixels >= (std::uint64_t{1} << 62) || bgra.size() < pixels * 4) {
    return make_error(fmt::format("kare boyut uyumsuz: {}x{} ama {} byte", width, height, bgra.size()));
  }
  if (width != encoder.width || height != encoder.height) {
    return make_error(
        fmt::format("encoder boyut değişti: {}x{} → {}x{}", encoder.width, encoder.height, width, height));
  }
  // Backends get exactly the frame's pixels, never a longer buffer's tail.
  const auto pixels_only = bgra.first(static_cast<std::size_t>(pixels * 4));
  return std::visit(
      Overloaded{
          [&](OpenH264EncoderPtr& e) { return openh264_encode(*e, width, height, pixels_only, force_keyframe); },
          [&](MfEncoderPtr& e) { return mf_encode(*e, width, height, pixels_only, force_keyframe, repeat); },
          [&](Vp8Encoder& e) { return vp8_encode(e, width, height, pixels_only, force_keyframe); },
          [&](Av1EncoderPtr& e) { return av1_encode(*e, width, height, pixels_only, force_keyframe); },
      },
      encoder.backend);
}

Status set_bitrate(VideoEncoder& encoder, std::uint32_t bitrate) {
  Status done = std::visit(
      Overloaded{
          [&](OpenH264EncoderPtr& e) -> Status {
            auto fresh = open_openh264_encoder(encoder.fps, bitrate);
            if (!fresh) return std::move(fresh).take_error();
            e = std::move(fresh).value();  // the old instance is released here
            return Status::success();
          },
          [&](MfEncoderPtr& e) { return mf_set_bitrate(*e, bitrate); },
          [&](Vp8Encoder& e) {
            e.quality = vp8_quality_for(bitrate);
            return Status::success();
          },
          [&](Av1EncoderPtr& e) { return av1_set_bitrate(*e, bitrate); },
      },
      encoder.backend);
  if (!done) return done;
  log::info(kEncode, "encode bitrate → {} kbps", bitrate / 1000);
  encoder.bitrate = bitrate;
  return Status::success();
}

VideoCodec probe_codec(std::uint32_t encoder_pref) {
  const VideoCodec asked = resolve_codec(encoder_pref_name(encoder_pref));
  return open_encoder(asked, 64, 64, 30, 5'000'000).effective_codec;
}

}  // namespace quelbrin::encode
