#include "webrtc/gst_glue.hpp"

namespace quelbrin::webrtc::gst {

std::size_t for_each_static_pad(GstBin* bin, std::string_view factory, const char* pad_name,
                               const std::function<void(GstPad*)>& fn) {
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  std::size_t pads = 0;
  for (;;) {
    const GstIteratorResult r = gst_iterator_next(it, &item);
    if (r == GST_ITERATOR_RESYNC) {
      gst_iterator_resync(it);
      continue;
    }
    if (r != GST_ITERATOR_OK) break;
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::string_view(GST_OBJECT_NAME(f)) == factory) {
      if (GstPad* pad = gst_element_get_static_pad(e, pad_name)) {
        fn(pad);
        gst_object_unref(pad);
        ++pads;
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return pads;
}

std::size_t probe_pads_of(GstBin* bin, std::string_view factory, const char* pad_name, GstPadProbeType type,
                          GstPadProbeCallback callback, const std::function<gpointer()>& make_data,
                          GDestroyNotify free_data) {
  return for_each_static_pad(bin, factory, pad_name,
                             [&](GstPad* pad) { gst_pad_add_probe(pad, type, callback, make_data(), free_data); });
}

std::string gerror_text(GError* e, const char* fallback) {
  std::string out = e && e->message ? e->message : fallback;
  if (e) g_error_free(e);
  return out;
}

PeerState map_peer_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
  }
  return PeerState::Unspecified;
}

IceState map_ice_state(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceState::Closed;
  }
  return IceState::Unspecified;
}

}  // namespace quelbrin::webrtc::gst
