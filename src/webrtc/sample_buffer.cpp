#include "webrtc/sample_buffer.hpp"

#include <gst/gst.h>

namespace quelbrin::webrtc {

namespace {
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
}

GstBuffer* wrap_sample_bytes(const pipeline::EncodedSample& sample) {
  auto* holder = new SharedBytes(sample.data);
  const std::vector<std::uint8_t>& bytes = **holder;
  // Read-only memory: GStreamer never writes through it, so the const bytes may be lent.
  auto* data = const_cast<std::uint8_t*>(bytes.data());
  return gst_buffer_new_wrapped_full(GstMemoryFlags(GST_MEMORY_FLAG_READONLY), data, bytes.size(), 0, bytes.size(),
                                     holder, [](gpointer p) { delete static_cast<SharedBytes*>(p); });
}

}  // namespace quelbrin::webrtc
