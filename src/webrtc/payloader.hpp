#pragma once
// The one seam where a track's codec becomes GStreamer elements: what appsrc announces,
// which payloader packs it and the RTP caps (with their feedback) the offer is built from.
// A codec without a payloader here (AV1 for now) cannot be a track's codec.
#include <string>

#include "util/result.hpp"
#include "webrtc/peer.hpp"

typedef struct _GstElement GstElement;
typedef struct _GstCaps GstCaps;

namespace quelbrin::webrtc {

struct PayloaderSpec {
  std::string source_caps;  // caps of the encoded samples on appsrc
  std::string rtp_caps;     // codec preferences of the transceiver
};

Result<PayloaderSpec> payloader_spec(VideoCodec codec);
// A new, floating payloader element for `codec`.
Result<GstElement*> make_payloader(VideoCodec codec);

}  // namespace quelbrin::webrtc
