#include "encode/codec.hpp"

#include "util/log.hpp"

namespace quelbrin::encode {

std::string_view encoder_pref_name(std::uint32_t pref) {
  switch (pref) {
    case 1: return "h264";
    case 2: return "vp8";
    case 3: return "vp9";
    case 4: return "av1";
    case 5: return "h265";
    default: return "auto";
  }
}

VideoCodec resolve_codec(std::string_view name) {
  if (name == "vp8") return VideoCodec::VP8;
  if (name == "vp9") return VideoCodec::VP9;
  if (name == "av1") return VideoCodec::AV1;
  if (name == "h265" || name == "hevc") {
    log::warn(log::target::kEncodeCodec,
              "H265 seçildi; tarayıcı WebRTC H265 decode güvenilir değil — H264 kullanılıyor");
  }
  return VideoCodec::H264;
}

std::string_view codec_label(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::H265: return "H265";
    case VideoCodec::VP8: return "VP8";
    case VideoCodec::VP9: return "VP9";
    case VideoCodec::AV1: return "AV1";
  }
  return "?";
}

}  // namespace quelbrin::encode
