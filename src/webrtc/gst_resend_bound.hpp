#pragma once
// Bounds the video sender's retransmissions (webrtc/resend_budget.hpp) on webrtcbin.
typedef struct _GstElement GstElement;

namespace quelbrin::webrtc::gst {

// Every retransmission sender that `webrtc` makes for a transceiver with NACK on gets the
// resend budget and a history of a second at most (older packets come too late to repair
// anything the viewer still shows). Call before the descriptions are set: webrtcbin makes
// its senders then. `media_payload_type` tells the stream's packets from the resends.
void bound_resends(GstElement* webrtc, int media_payload_type);

}  // namespace quelbrin::webrtc::gst
