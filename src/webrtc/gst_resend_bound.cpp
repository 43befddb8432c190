#include "webrtc/gst_resend_bound.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "webrtc/gst_glue.hpp"
#include "webrtc/resend_budget.hpp"

namespace quelbrin::webrtc::gst {

namespace {

constexpr guint kHistoryMs = 1000;
// A second at the highest bitrate the agent sends, in packets of the payloaders' size.
constexpr guint kHistoryPackets = 1024;
constexpr auto kLogPeriod = std::chrono::seconds(30);
constexpr const char* kConfiguredKey = "quelbrin-resend-bound";

struct Bound {
  explicit Bound(int pt) : media_payload_type(pt) {}
  const int media_payload_type;
  std::mutex mu;
  ResendBudget budget;
  std::uint64_t refused_logged = 0;
  std::optional<Clock::SteadyTime> last_log;
};

using BoundRef = std::shared_ptr<Bound>;

void count_packet(Bound& b, GstBuffer* buf) {
  std::uint8_t head[2];
  if (gst_buffer_extract(buf, 0, head, 2) != 2) return;
  if ((head[1] & 0x7F) != b.media_payload_type) return;  // a resend: charged when it was granted
  b.budget.on_media(gst_buffer_get_size(buf));
}

GstPadProbeReturn on_src_data(GstPad*, GstPadProbeInfo* info, gpointer data) {
  Bound& b = **static_cast<BoundRef*>(data);
  std::lock_guard lk(b.mu);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    count_packet(b, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    const guint n = gst_buffer_list_length(list);
    for (guint i = 0; i < n; ++i) count_packet(b, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(ev);
  guint seqnum = 0;
  if (!s || !gst_structure_has_name(s, "GstRTPRetransmissionRequest") ||
      !gst_structure_get_uint(s, "seqnum", &seqnum)) {
    return GST_PAD_PROBE_OK;
  }
  Bound& b = **static_cast<BoundRef*>(data);
  std::lock_guard lk(b.mu);
  const auto now = real_clock().steady_now();
  if (b.budget.grant(static_cast<std::uint16_t>(seqnum), now)) return GST_PAD_PROBE_OK;
  if (!b.last_log || now - *b.last_log >= kLogPeriod) {
    log::info(kTarget, "yeniden gönderim sınırda: {} istek karşılanmadı ({} karşılandı)",
              b.budget.refused() - b.refused_logged, b.budget.granted());
    b.refused_logged = b.budget.refused();
    b.last_log = now;
  }
  return GST_PAD_PROBE_DROP;
}

gpointer copy_ref(const BoundRef& ref) { return new BoundRef(ref); }
void free_ref(gpointer p) { delete static_cast<BoundRef*>(p); }

void configure(GstElement* rtx, int media_payload_type) {
  if (g_object_get_data(G_OBJECT(rtx), kConfiguredKey)) return;
  g_object_set_data(G_OBJECT(rtx), kConfiguredKey, GINT_TO_POINTER(1));
  g_object_set(rtx, "max-size-time", kHistoryMs, "max-size-packets", kHistoryPackets, nullptr);
  GstPad* src = gst_element_get_static_pad(rtx, "src");
  if (!src) return;
  auto ref = std::make_shared<Bound>(media_payload_type);
  gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_src_data,
                    copy_ref(ref), free_ref);
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_request, copy_ref(ref), free_ref);
  gst_object_unref(src);
  log::debug(kTarget, "yeniden gönderim: geçmiş {} ms / {} paket, bütçe payı %{:.0f}", kHistoryMs, kHistoryPackets,
             ResendLimits{}.share * 100);
}

bool is_rtx_sender(GstElement* e) {
  GstElementFactory* f = gst_element_get_factory(e);
  return f && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "rtprtxsend";
}

void on_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  const int pt = GPOINTER_TO_INT(data);
  if (is_rtx_sender(element)) configure(element, pt);
  // webrtcbin builds its sender inside a bin of its own before it hands that bin over.
  if (!GST_IS_BIN(element)) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        if (auto* child = GST_ELEMENT(g_value_get_object(&item)); is_rtx_sender(child)) configure(child, pt);
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);
        break;
      default:
        done = true;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace

void bound_resends(GstElement* webrtc, int media_payload_type) {
  g_signal_connect(webrtc, "deep-element-added", G_CALLBACK(on_added), GINT_TO_POINTER(media_payload_type));
}

}  // namespace quelbrin::webrtc::gst
