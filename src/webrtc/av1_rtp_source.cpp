#include "webrtc/av1_rtp_source.hpp"

#include <random>

#include <gst/gst.h>

#include "webrtc/playout_delay.hpp"

namespace quelbrin::webrtc {

namespace {

std::uint32_t random_u32() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng());
}

RtpStreamIds random_ids(std::uint8_t payload_type) {
  return RtpStreamIds{payload_type, random_u32(), static_cast<std::uint16_t>(random_u32())};
}

constexpr std::uint64_t kRtpClockRate = 90000;

}  // namespace

Av1RtpSource::Av1RtpSource(std::uint8_t payload_type, std::size_t mtu)
    : Av1RtpSource(random_ids(payload_type), random_u32(), mtu) {}

Av1RtpSource::Av1RtpSource(RtpStreamIds ids, std::uint32_t timestamp_offset, std::size_t mtu)
    : packetizer_(ids, mtu, playout_delay_extension_block()), ssrc_(ids.ssrc), timestamp_offset_(timestamp_offset) {}

std::string Av1RtpSource::caps(std::string_view rtp_caps) const {
  std::string out(rtp_caps);
  out += ",ssrc=(uint)" + std::to_string(ssrc_);
  return out;
}

Result<GstBufferList*> Av1RtpSource::buffers(std::span<const std::uint8_t> temporal_unit, std::uint64_t pts) {
  const auto ts = static_cast<std::uint32_t>(timestamp_offset_ + gst_util_uint64_scale_round(pts, kRtpClockRate, GST_SECOND));
  auto packets = packetizer_.packetize(temporal_unit, ts);
  if (!packets) return std::move(packets).take_error();

  auto* holder = new RtpPackets(std::move(*packets));
  GstMemory* block = gst_memory_new_wrapped(
      GST_MEMORY_FLAG_READONLY, holder->bytes.data(), holder->bytes.size(), 0, holder->bytes.size(), holder,
      [](gpointer p) { delete static_cast<RtpPackets*>(p); });
  GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(holder->count()));
  std::size_t begin = 0;
  for (std::size_t end : holder->ends) {
    GstMemory* slice = gst_memory_share(block, static_cast<gssize>(begin), static_cast<gssize>(end - begin));
    if (!slice) {
      gst_buffer_list_unref(list);
      gst_memory_unref(block);
      return make_error("av1 rtp: buffer not shareable");
    }
    GstBuffer* buf = gst_buffer_new();
    gst_buffer_append_memory(buf, slice);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    gst_buffer_list_add(list, buf);
    begin = end;
  }
  gst_memory_unref(block);
  return list;
}

}  // namespace quelbrin::webrtc
