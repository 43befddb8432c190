#pragma once
// An encoded sample as a GStreamer buffer: the buffer wraps the sample's shared bytes and
// holds a reference to them until GStreamer releases it, so the frame is never copied on
// its way into the RTP payloader.
#include "pipeline/video_track.hpp"

typedef struct _GstBuffer GstBuffer;

namespace quelbrin::webrtc {

// A new read-only buffer over `sample.data` (which must be set and non-empty), without
// timestamps.
GstBuffer* wrap_sample_bytes(const pipeline::EncodedSample& sample);

}  // namespace quelbrin::webrtc
