#include "webrtc/playout_delay.hpp"

#include <algorithm>
#include <cstring>

#include <gst/rtp/gstrtphdrext.h>

namespace quelbrin::webrtc {

std::array<std::uint8_t, 3> playout_delay_bytes(std::uint32_t min_ms, std::uint32_t max_ms) {
  const std::uint32_t lo = std::min<std::uint32_t>(min_ms / 10, 0xfff);
  const std::uint32_t hi = std::min<std::uint32_t>(max_ms / 10, 0xfff);
  return {static_cast<std::uint8_t>(lo >> 4), static_cast<std::uint8_t>(((lo & 0xf) << 4) | (hi >> 8)),
          static_cast<std::uint8_t>(hi & 0xff)};
}

std::vector<std::uint8_t> playout_delay_extension_block() {
  const auto delay = playout_delay_bytes(0, 0);
  // The one-byte profile, one 32-bit word of elements: the id with the length less one.
  return {0xBE, 0xDE, 0x00, 0x01, static_cast<std::uint8_t>((kPlayoutDelayId << 4) | (delay.size() - 1)),
          delay[0], delay[1], delay[2]};
}

}  // namespace quelbrin::webrtc

namespace {

struct QuelbrinPlayoutDelay {
  GstRTPHeaderExtension parent;
};
struct QuelbrinPlayoutDelayClass {
  GstRTPHeaderExtensionClass parent_class;
};

G_DEFINE_TYPE(QuelbrinPlayoutDelay, quelbrin_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

GstRTPHeaderExtensionFlags playout_delay_flags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize playout_delay_max_size(GstRTPHeaderExtension*, const GstBuffer*) { return 3; }

gssize playout_delay_write(GstRTPHeaderExtension*, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*,
                           guint8* data, gsize size) {
  if (size < 3) return -1;
  const auto bytes = quelbrin::webrtc::playout_delay_bytes(0, 0);
  std::memcpy(data, bytes.data(), bytes.size());
  return 3;
}

// The agent only sends video; what a peer might write back is not read.
gboolean playout_delay_read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8*, gsize, GstBuffer*) {
  return TRUE;
}

void quelbrin_playout_delay_class_init(QuelbrinPlayoutDelayClass* klass) {
  auto* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = playout_delay_flags;
  ext->get_max_size = playout_delay_max_size;
  ext->write = playout_delay_write;
  ext->read = playout_delay_read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay header extension",
                                        GST_RTP_HDREXT_ELEMENT_CLASS, "Asks the receiver to show frames at once",
                                        "Quelbrin");
  gst_rtp_header_extension_class_set_uri(ext, quelbrin::webrtc::kPlayoutDelayUri);
}

void quelbrin_playout_delay_init(QuelbrinPlayoutDelay*) {}

}  // namespace

namespace quelbrin::webrtc {

GstElement* make_playout_delay_extension() {
  auto* ext = static_cast<GstRTPHeaderExtension*>(g_object_new(quelbrin_playout_delay_get_type(), nullptr));
  gst_rtp_header_extension_set_id(ext, kPlayoutDelayId);
  return GST_ELEMENT(ext);
}

}  // namespace quelbrin::webrtc
