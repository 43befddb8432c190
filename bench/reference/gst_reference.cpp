// The plain GStreamer pipelines the end-to-end benchmark compares the agent with, run by
// hand through bench/e2e_bench.mjs (never from CTest):
//   quelbrin_gst_reference SECONDS 'ximagesrc ... ! fakesink name=out'
// Counts the buffers that reach the element named "out" after a warm-up and prints one JSON
// line: {"fps": ..., "cpuMsPerFrame": ..., "cpuPercent": ..., "keyFrames": ...}, CPU being this
// process's and key frames the buffers not marked as delta units (IDRs, for openh264enc).
#include <gst/gst.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

std::atomic<unsigned long> g_frames{0};
std::atomic<unsigned long> g_key_frames{0};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

GstPadProbeReturn count(GstPad*, GstPadProbeInfo* info, gpointer) {
  g_frames.fetch_add(1, std::memory_order_relaxed);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buf && !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT)) g_key_frames.fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SECONDS PIPELINE\n", argv[0]);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(argv[2], &err);
  if (!pipe) {
    std::fprintf(stderr, "pipeline: %s\n", err ? err->message : "?");
    return 1;
  }
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  if (!out) {
    std::fprintf(stderr, "pipeline has no element named out\n");
    return 1;
  }
  GstPad* pad = gst_element_get_static_pad(out, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count, nullptr, nullptr);
  gst_object_unref(pad);
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::fprintf(stderr, "pipeline does not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  const unsigned long f0 = g_frames.load();
  const unsigned long k0 = g_key_frames.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const unsigned long frames = g_frames.load() - f0;
  const unsigned long key_frames = g_key_frames.load() - k0;
  const double cpu = cpu_seconds() - c0;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipe);
  std::printf("{\"fps\": %.1f, \"cpuMsPerFrame\": %.2f, \"cpuPercent\": %.1f, \"keyFrames\": %lu}\n",
              frames / elapsed, frames ? cpu * 1000 / frames : 0.0, cpu / elapsed * 100, key_frames);
  return 0;
}
