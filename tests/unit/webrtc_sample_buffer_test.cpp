// The encoded frame crosses into GStreamer without a copy and stays alive as long as the
// buffer that lends it.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include "webrtc/sample_buffer.hpp"

namespace quelbrin::webrtc {
namespace {

TEST(SampleBuffer, WrapsTheSharedBytesAndHoldsThemUntilReleased) {
  gst_init(nullptr, nullptr);
  pipeline::EncodedSample sample;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 7});
  sample.data = bytes;
  std::weak_ptr<const std::vector<std::uint8_t>> watch = bytes;
  GstBuffer* buf = wrap_sample_bytes(sample);
  ASSERT_NE(buf, nullptr);

  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(buf, &map, GST_MAP_READ));
  EXPECT_EQ(map.data, bytes->data()) << "the buffer reads the encoder's own bytes";
  EXPECT_EQ(map.size, bytes->size());
  gst_buffer_unmap(buf, &map);
  // A writer downstream gets its own copy instead of writing into the encoder's bytes.
  EXPECT_TRUE(GST_MEMORY_IS_READONLY(gst_buffer_peek_memory(buf, 0)));

  sample.data.reset();
  bytes.reset();
  EXPECT_FALSE(watch.expired()) << "the buffer keeps the frame alive after the sample is gone";
  gst_buffer_unref(buf);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quelbrin::webrtc
