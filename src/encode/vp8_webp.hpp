#pragma once
// The inside of the VP8 backend (vp8.hpp): every frame is a lossy WebP still, and the
// payload of its "VP8 " chunk is a complete VP8 key frame for the video track. There is no
// inter prediction, so a keyframe request has nothing to change; the quality is the only
// lever on size.
#include <cstdint>
#include <span>
#include <vector>

#include "encode/vp8.hpp"
#include "util/result.hpp"

namespace quelbrin::encode {

// The payload of the first non-empty "VP8 " chunk of a RIFF/WEBP file, or
// "WebP içinde VP8 chunk yok". A chunk that claims more bytes than the file holds is cut
// at the end of the file.
Result<std::vector<std::uint8_t>> vp8_frame_from_webp(std::span<const std::uint8_t> webp);

}  // namespace quelbrin::encode
