#pragma once
// The video track on webrtcbin's appsrc: encoded samples in, timestamped on the running
// time; the viewer's keyframe requests come back through the sender's hook.
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "webrtc/av1_rtp_source.hpp"
#include "webrtc/gst_glue.hpp"
#include "webrtc/gst_video_sender.hpp"
#include "webrtc/peer.hpp"
#include "webrtc/sample_clock.hpp"

namespace quelbrin::webrtc::gst {

class GstVideoTrack final : public VideoTrack {
 public:
  // `rtp` (AV1) packs the samples to RTP before appsrc; without it appsrc takes them whole.
  GstVideoTrack(VideoCodec codec, GstElement* pipeline, GstElement* appsrc, std::shared_ptr<TrackHook> hook,
                std::unique_ptr<Av1RtpSource> rtp);
  ~GstVideoTrack() override { gst_object_unref(appsrc_); }

  VideoCodec codec() const override { return codec_; }

  boost::asio::awaitable<Status> write_sample(const pipeline::EncodedSample& sample) override {
    co_return push(sample);
  }

 private:
  Status push(const pipeline::EncodedSample& sample);
  GstClockTime running_time() const;

  VideoCodec codec_;
  GstElement* pipeline_;  // owned by the peer, which outlives every write
  GstElement* appsrc_;
  std::unique_ptr<Av1RtpSource> rtp_;
  std::shared_ptr<TrackHook> hook_;
  std::mutex mu_;
  SampleClock stamps_;
};

}  // namespace quelbrin::webrtc::gst
