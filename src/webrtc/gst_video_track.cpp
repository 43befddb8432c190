#include "webrtc/gst_video_track.hpp"

#include <optional>
#include <string>

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include "webrtc/sample_buffer.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quelbrin::webrtc::gst {

GstVideoTrack::GstVideoTrack(VideoCodec codec, GstElement* pipeline, GstElement* appsrc,
                             std::shared_ptr<TrackHook> hook, std::unique_ptr<Av1RtpSource> rtp)
    : codec_(codec), pipeline_(pipeline), appsrc_(appsrc), rtp_(std::move(rtp)), hook_(std::move(hook)) {
  gst_object_ref(appsrc_);
  GstPad* pad = gst_element_get_static_pad(appsrc_, "src");
  auto* weak = new Weak<TrackHook>{hook_};
  // PLI and FIR come back from the RTP session as an upstream force-key-unit event.
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (ev && gst_video_event_is_force_key_unit(ev)) {
          if (auto h = static_cast<Weak<TrackHook>*>(d)->ref.lock()) {
            std::function<void()> f;
            {
              std::lock_guard lk(h->mu);
              f = h->on_keyframe;
            }
            if (f) f();
          }
        }
        return GST_PAD_PROBE_OK;
      },
      weak, [](gpointer d) { delete static_cast<Weak<TrackHook>*>(d); });
  gst_object_unref(pad);
}

Status GstVideoTrack::push(const pipeline::EncodedSample& sample) {
  if (!sample.data || sample.data->empty()) return make_error("write_sample: empty sample");
  const auto duration_us = sample.duration.count() < 0 ? 0 : static_cast<GstClockTime>(sample.duration.count());
  GstClockTime duration = duration_us * GST_USECOND;
  GstClockTime now = running_time();
  GstClockTime pts;
  {
    std::lock_guard lk(mu_);
    // The times of the screen reads, not a count of nominal durations: the viewer's
    // jitter buffer and renderer schedule frames by them, so they keep the real spacing
    // when the encoder falls behind the capture rate or the capture pauses.
    pts = stamps_.stamp(now == GST_CLOCK_TIME_NONE ? std::nullopt : std::optional<std::uint64_t>(now),
                        sample.capture_age, sample.duration);
    if (rtp_) {
      // Packed under the lock: sequence numbers follow the order of the pushes.
      auto list = rtp_->buffers(*sample.data, pts);
      if (!list) return make_error("write_sample: " + list.error());
      GstFlowReturn r = gst_app_src_push_buffer_list(GST_APP_SRC(appsrc_), *list);
      if (r != GST_FLOW_OK) return make_error(std::string("write_sample: ") + gst_flow_get_name(r));
      return {};
    }
  }
  GstBuffer* buf = wrap_sample_bytes(sample);
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = duration;
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);
  if (r != GST_FLOW_OK) return make_error(std::string("write_sample: ") + gst_flow_get_name(r));
  return {};
}

GstClockTime GstVideoTrack::running_time() const {
  GstClock* clock = gst_element_get_clock(pipeline_);
  if (!clock) return GST_CLOCK_TIME_NONE;
  GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  GstClockTime base = gst_element_get_base_time(pipeline_);
  return now > base ? now - base : 0;
}

}  // namespace quelbrin::webrtc::gst
