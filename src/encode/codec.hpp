#pragma once
// From the user's encoder preference to the codec the agent asks for.
#include <cstdint>
#include <string_view>

namespace quelbrin::encode {

// The codec an encoder really produces. H265 and VP9 are asked for, never produced.
enum class VideoCodec : std::uint32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

// Stored preference values (auto 0, h264 1, vp8 2, vp9 3, av1 4, h265 5) to their names;
// any unknown value is "auto".
std::string_view encoder_pref_name(std::uint32_t pref);

// "vp8" VP8, "vp9" VP9, "av1" AV1; "h265"/"hevc" H264 with a warning; anything else H264.
VideoCodec resolve_codec(std::string_view name);

// "H264", "H265", "VP8", "VP9", "AV1": for log lines.
std::string_view codec_label(VideoCodec codec);

}  // namespace quelbrin::encode
