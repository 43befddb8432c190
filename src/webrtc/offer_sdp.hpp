#pragma once
// What webrtcbin leaves out of its offer and the browser needs: receiver-estimate feedback
// on the video codec (webrtcbin drops it from the caps), the video track's stream and
// track ids (webrtcbin writes them only on SSRC lines, and only when it knows the SSRC,
// with the transceiver's name as the track id) and the data section's max-message-size
// (without it the browser assumes 64 KiB, too small for a file chunk).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelbrin::webrtc {

inline constexpr std::uint32_t kMaxMessageSize = 262144;

// The one video track's ids, as the viewer's browser sees them.
inline constexpr const char* kVideoStreamId = "quelbrin";
inline constexpr const char* kVideoTrackId = "video";

std::string complete_offer_sdp(const std::string& sdp, std::uint32_t max_message_size = kMaxMessageSize);

// The mid of each media section of `sdp`, in section order (none for a section without
// one): webrtcbin names a local candidate's section only by its index.
std::vector<std::optional<std::string>> section_mids(const std::string& sdp);

}  // namespace quelbrin::webrtc
