#pragma once
// The playout-delay RTP header extension on the video track: it tells the viewer's browser
// the least and the most time it may hold a frame before showing it. A remote screen is
// driven by the person watching it, so the agent asks for none: each frame is shown as soon
// as it is decoded, instead of after the smoothing delay (and render margin) the browser
// keeps for camera video. Browsers that do not know the extension leave it out of their
// answer and play as before.
#include <array>
#include <cstdint>
#include <vector>

typedef struct _GstElement GstElement;

namespace quelbrin::webrtc {

inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The extension's id in the offer (one-byte header form, 1..14).
inline constexpr std::uint8_t kPlayoutDelayId = 1;

// The extension's three bytes: the least and the most delay, each 12 bits in 10 ms units.
std::array<std::uint8_t, 3> playout_delay_bytes(std::uint32_t min_ms, std::uint32_t max_ms);

// A new, floating header-extension element for a payloader (its "add-extension"), with
// `kPlayoutDelayId`, that writes no delay into every packet.
GstElement* make_playout_delay_extension();

// The same as a whole RTP header extension block (one-byte form), for a track that writes
// its RTP headers itself.
std::vector<std::uint8_t> playout_delay_extension_block();

}  // namespace quelbrin::webrtc
