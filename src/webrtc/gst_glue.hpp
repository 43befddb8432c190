#pragma once
// Small pieces the parts of the webrtcbin peer share: GLib signal data that holds its target
// weakly, the probe walk of a bin, GError texts and webrtcbin's state words.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1
#endif
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include "util/log.hpp"
#include "webrtc/peer.hpp"

namespace quelbrin::webrtc::gst {

inline constexpr const char* kTarget = log::target::kWebRtcSession;
inline constexpr const char* kClosedText = "peer connection closed";

// Data handed to a GLib signal: a weak reference, so a late callback of a peer that is
// gone finds nothing.
template <class T>
struct Weak {
  std::weak_ptr<T> ref;
  static void destroy(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
};

template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<T>& target) {
  return g_signal_connect_data(instance, signal, cb, new Weak<T>{target}, &Weak<T>::destroy, GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> lock_weak(gpointer data) {
  return static_cast<Weak<T>*>(data)->ref.lock();
}

// Calls `fn` with the `pad_name` pad of every element made by `factory` inside `bin`, its
// bins within bins too; the pad is held only for the call. Returns how many it found.
std::size_t for_each_static_pad(GstBin* bin, std::string_view factory, const char* pad_name,
                               const std::function<void(GstPad*)>& fn);

// Adds one probe to the `pad_name` pad of every element made by `factory` inside `bin`;
// each probe gets its own copy of the user data from `make_data`. Returns how many it added.
std::size_t probe_pads_of(GstBin* bin, std::string_view factory, const char* pad_name, GstPadProbeType type,
                          GstPadProbeCallback callback, const std::function<gpointer()>& make_data,
                          GDestroyNotify free_data);

// The error's message, else `fallback`; frees the error.
std::string gerror_text(GError* e, const char* fallback);

PeerState map_peer_state(GstWebRTCPeerConnectionState s);
IceState map_ice_state(GstWebRTCICEConnectionState s);

}  // namespace quelbrin::webrtc::gst
