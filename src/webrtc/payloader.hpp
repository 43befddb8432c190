#pragma once
// The one seam where a track's codec becomes GStreamer elements: what appsrc announces,
// which payloader packs it and the RTP caps (with their feedback) the offer is built from.
// AV1 has no GStreamer payloader: its track packs the samples itself (av1_rtp_source.hpp)
// and appsrc carries RTP.
#include <cstddef>
#include <string>

#include "util/result.hpp"
#include "webrtc/peer.hpp"

typedef struct _GstElement GstElement;
typedef struct _GstCaps GstCaps;

namespace quelbrin::webrtc {

struct PayloaderSpec {
  std::string source_caps;  // caps of the encoded samples on appsrc
  std::string rtp_caps;     // codec preferences of the transceiver
  // The track packs RTP itself: appsrc announces `rtp_caps` plus the ssrc and is linked to
  // webrtcbin without a payloader element.
  bool packed_by_track = false;
};

// Largest RTP packet, header included, of every video payloader.
inline constexpr std::size_t kRtpMtu = 1200;
inline constexpr int kVideoPayloadType = 96;

Result<PayloaderSpec> payloader_spec(VideoCodec codec);
// A new, floating payloader element for `codec`; an error for a codec its track packs.
Result<GstElement*> make_payloader(VideoCodec codec);

}  // namespace quelbrin::webrtc
