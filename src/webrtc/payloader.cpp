#include "webrtc/payloader.hpp"

#include <gst/gst.h>

#include "webrtc/playout_delay.hpp"

namespace quelbrin::webrtc {

namespace {
// Receiver-estimate, full-intra, NACK and PLI feedback on every offered video codec.
constexpr const char* kFeedback =
    ",rtcp-fb-goog-remb=(boolean)true,rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-nack=(boolean)true,"
    "rtcp-fb-nack-pli=(boolean)true";
}  // namespace

Result<PayloaderSpec> payloader_spec(VideoCodec codec) {
  PayloaderSpec spec;
  switch (codec) {
    case VideoCodec::H264:
    case VideoCodec::H265:
      spec.source_caps = "video/x-h264,stream-format=byte-stream,alignment=au";
      // No fixed profile-level-id: the browser matches the stream's own profile.
      spec.rtp_caps =
          "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
          "packetization-mode=(string)1,level-asymmetry-allowed=(string)1";
      break;
    case VideoCodec::VP8:
    case VideoCodec::VP9:
      spec.source_caps = "video/x-vp8";
      spec.rtp_caps = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
      break;
    case VideoCodec::AV1:
      // The offer's rtpmap reads AV1/90000 with no format parameters: profile 0 by default.
      spec.rtp_caps = "application/x-rtp,media=video,encoding-name=AV1,payload=96,clock-rate=90000";
      spec.packed_by_track = true;
      break;
  }
  spec.rtp_caps.append(kFeedback);
  // Every codec's packets carry the playout delay (playout_delay.hpp).
  spec.rtp_caps += ",extmap-" + std::to_string(kPlayoutDelayId) + "=(string)\"" + kPlayoutDelayUri + "\"";
  if (spec.packed_by_track) spec.source_caps = spec.rtp_caps;
  return spec;
}

Result<GstElement*> make_payloader(VideoCodec codec) {
  GstElement* pay = nullptr;
  switch (codec) {
    case VideoCodec::H264:
    case VideoCodec::H265:
      pay = gst_element_factory_make("rtph264pay", nullptr);
      if (pay) {
        // Parameter sets before every keyframe, and each access unit sent as soon as it
        // is complete.
        g_object_set(pay, "config-interval", -1, "pt", guint(kVideoPayloadType), "mtu", guint(kRtpMtu), nullptr);
        gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
      }
      break;
    case VideoCodec::VP8:
    case VideoCodec::VP9:
      pay = gst_element_factory_make("rtpvp8pay", nullptr);
      if (pay) {
        g_object_set(pay, "pt", guint(kVideoPayloadType), "mtu", guint(kRtpMtu), nullptr);
        gst_util_set_object_arg(G_OBJECT(pay), "picture-id-mode", "15-bit");
      }
      break;
    case VideoCodec::AV1:
      return make_error("av1: packed by the track, no payloader element");
  }
  if (!pay) return make_error("payloader element missing");
  GstElement* delay = make_playout_delay_extension();
  gst_object_ref_sink(delay);
  g_signal_emit_by_name(pay, "add-extension", delay);
  gst_object_unref(delay);
  return pay;
}

}  // namespace quelbrin::webrtc
