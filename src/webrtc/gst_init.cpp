#include "webrtc/gst_init.hpp"

#include <mutex>
#include <string>

#include "webrtc/gst_glue.hpp"

namespace quelbrin::webrtc {

namespace {

std::once_flag g_once;
bool g_ok = false;

}  // namespace

Status ensure_gstreamer() {
  std::call_once(g_once, [] {
    GError* e = nullptr;
    if (!gst_init_check(nullptr, nullptr, &e)) {
      log::error(gst::kTarget, "GStreamer: {}", gst::gerror_text(e, "init failed"));
      return;
    }
    // GStreamer runs its streaming tasks on GLib's shared worker threads, which by default
    // stay parked for a while after their task ends, still named after it. Workers that
    // have nothing to do exit instead, so a closed session leaves no thread behind.
    g_thread_pool_set_max_unused_threads(0);
    g_ok = true;
  });
  if (!g_ok) return make_error("GStreamer not available");
  for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "rtpvp8pay", "nicesrc", "sctpenc", "dtlssrtpenc"}) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return make_error(std::string("GStreamer element missing: ") + name);
    gst_object_unref(f);
  }
  return {};
}

}  // namespace quelbrin::webrtc
