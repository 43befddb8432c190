#pragma once
// Pieces of the answering webrtcbin that the session tests put opposite the agent.
#include <atomic>
#include <cstdint>
#include <string>

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

namespace quelbrin::testing {

// Bundles everything and gathers on loopback only, without UPnP.
inline void use_loopback_ice(GstElement* webrtc) {
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  NiceAgent* nice = nullptr;
  g_object_get(ice, "agent", &nice, nullptr);
  NiceAddress addr;
  nice_address_init(&addr);
  nice_address_set_from_string(&addr, "127.0.0.1");
  g_object_set(nice, "upnp", FALSE, nullptr);
  nice_agent_add_local_address(nice, &addr);
  g_object_unref(nice);
  gst_object_unref(ice);
}

// Ends `pad` in a new fakesink of `pipeline` that counts the buffers reaching it in `count`;
// gives back the sink.
inline GstElement* count_into_fakesink(GstElement* pipeline, GstPad* pad, std::atomic<std::uint64_t>* count) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      sink_pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer c) -> GstPadProbeReturn {
        ++*static_cast<std::atomic<std::uint64_t>*>(c);
        return GST_PAD_PROBE_OK;
      },
      count, nullptr);
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
  return sink;
}

// Applies `offer_sdp` as the remote description, answers it and sets the answer as the
// local description; gives back the answer's SDP text, or nothing when there is none.
inline std::string answer_offer(GstElement* webrtc, const std::string& offer_sdp) {
  auto reply_of = [](GstPromise* p) -> const GstStructure* {
    return gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
  };
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(offer_sdp.c_str(), &msg);
  auto* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(webrtc, "set-remote-description", offer, p);
  reply_of(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(offer);

  p = gst_promise_new();
  g_signal_emit_by_name(webrtc, "create-answer", nullptr, p);
  GstWebRTCSessionDescription* answer = nullptr;
  if (const GstStructure* r = reply_of(p)) gst_structure_get(r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst_promise_unref(p);
  if (!answer) return {};
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string out = text;
  g_free(text);
  p = gst_promise_new();
  g_signal_emit_by_name(webrtc, "set-local-description", answer, p);
  reply_of(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(answer);
  return out;
}

}  // namespace quelbrin::testing
