#pragma once
// A small AV1 RTP receiver for tests: checks each packet's RTP header and aggregation
// header against the payload format and rebuilds the temporal unit in the low-overhead
// format (every OBU with its size field), so it can be compared byte for byte or decoded.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelbrin::testing {

struct Av1RtpUnit {
  std::vector<std::uint8_t> obus;  // the rebuilt temporal unit
  std::size_t packets = 0;
  bool new_sequence = false;  // N of the first packet
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::vector<std::uint8_t> aggregation;  // each packet's aggregation header
  std::vector<std::uint8_t> extension;    // the header extension block of the first packet
  std::string error;                      // empty when the packets were well formed
};

inline void put_leb128_for_test(std::vector<std::uint8_t>& out, std::size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// `packets` are the packets of one temporal unit in sending order.
inline Av1RtpUnit depacketize_av1(const std::vector<std::span<const std::uint8_t>>& packets,
                                  std::size_t mtu = 0) {
  Av1RtpUnit u;
  u.packets = packets.size();
  std::vector<std::uint8_t> pending;  // an OBU whose fragments are still arriving
  bool expect_continuation = false;
  std::uint16_t last_seq = 0;
  auto fail = [&](std::string e) {
    if (u.error.empty()) u.error = std::move(e);
  };
  auto finish_obu = [&](const std::vector<std::uint8_t>& obu) {
    if (obu.empty()) return fail("empty OBU element");
    const std::uint8_t h = obu[0];
    if (h & 0x02) fail("OBU still carries its size field");
    const std::size_t hs = (h & 0x04) ? 2 : 1;
    if (obu.size() < hs) return fail("OBU shorter than its header");
    const int type = (h >> 3) & 0x0F;
    if (type == 2 || type == 8) fail("temporal delimiter or tile list sent");
    u.obus.push_back(static_cast<std::uint8_t>(h | 0x02));
    if (hs == 2) u.obus.push_back(obu[1]);
    put_leb128_for_test(u.obus, obu.size() - hs);
    u.obus.insert(u.obus.end(), obu.begin() + static_cast<std::ptrdiff_t>(hs), obu.end());
  };
  for (std::size_t p = 0; p < packets.size(); ++p) {
    auto pk = packets[p];
    if (pk.size() < 13) return fail("packet too short"), u;
    if (mtu && pk.size() > mtu) fail("packet over the MTU");
    if ((pk[0] & 0xC0) != 0x80 || (pk[0] & 0x2F) != 0) fail("bad RTP first byte");
    // A header extension block: profile, length in 32-bit words, then the words.
    std::size_t pos = 12;
    if (pk[0] & 0x10) {
      if (pk.size() < 16) return fail("truncated header extension"), u;
      const std::size_t words = (std::size_t(pk[14]) << 8) | pk[15];
      if (pk.size() < 16 + 4 * words + 1) return fail("header extension longer than the packet"), u;
      std::vector<std::uint8_t> block(pk.begin() + 12, pk.begin() + static_cast<std::ptrdiff_t>(16 + 4 * words));
      if (p == 0) u.extension = block;
      else if (block != u.extension) fail("header extension differs in one unit");
      pos = 16 + 4 * words;
    } else if (p != 0 && !u.extension.empty()) {
      fail("header extension missing from a packet");
    }
    const bool marker = pk[1] & 0x80;
    if (marker != (p + 1 == packets.size())) fail("marker not on the last packet alone");
    const std::uint8_t pt = pk[1] & 0x7F;
    const std::uint16_t seq = static_cast<std::uint16_t>((pk[2] << 8) | pk[3]);
    const std::uint32_t ts = (std::uint32_t(pk[4]) << 24) | (pk[5] << 16) | (pk[6] << 8) | pk[7];
    const std::uint32_t ssrc = (std::uint32_t(pk[8]) << 24) | (pk[9] << 16) | (pk[10] << 8) | pk[11];
    if (p == 0) {
      u.timestamp = ts;
      u.ssrc = ssrc;
      u.payload_type = pt;
    } else {
      if (ts != u.timestamp || ssrc != u.ssrc || pt != u.payload_type) fail("header fields differ in one unit");
      if (seq != static_cast<std::uint16_t>(last_seq + 1)) fail("sequence numbers not consecutive");
    }
    last_seq = seq;
    const std::uint8_t agg = pk[pos++];
    u.aggregation.push_back(agg);
    const bool z = agg & 0x80, y = agg & 0x40, n = agg & 0x08;
    const int w = (agg >> 4) & 0x03;
    if (agg & 0x07) fail("reserved aggregation bits set");
    if (p == 0) u.new_sequence = n;
    else if (n) fail("N set after the first packet");
    if (z != expect_continuation) fail("Z does not match the previous Y");
    int index = 0;
    while (pos < pk.size()) {
      std::size_t len = pk.size() - pos;
      const bool last_by_count = w != 0 && index + 1 == w;
      if (!last_by_count) {
        std::size_t v = 0;
        int shift = 0;
        while (true) {
          if (pos >= pk.size()) return fail("truncated element length"), u;
          const std::uint8_t b = pk[pos++];
          v |= std::size_t(b & 0x7F) << shift;
          shift += 7;
          if (!(b & 0x80)) break;
        }
        len = v;
        if (len > pk.size() - pos) return fail("element longer than the packet"), u;
      }
      std::vector<std::uint8_t> element(pk.begin() + static_cast<std::ptrdiff_t>(pos),
                                        pk.begin() + static_cast<std::ptrdiff_t>(pos + len));
      pos += len;
      const bool first = index == 0;
      const bool last = pos >= pk.size();
      if (first && z) {
        pending.insert(pending.end(), element.begin(), element.end());
        element = std::move(pending);
        pending.clear();
      }
      if (last && y) {
        pending = std::move(element);
      } else {
        finish_obu(element);
      }
      ++index;
      if (last_by_count) break;
    }
    if (pos != pk.size()) fail("bytes after the last counted element");
    if (w != 0 && index != w) fail("W does not match the element count");
    expect_continuation = y;
  }
  if (expect_continuation) fail("the unit ends inside a fragment");
  return u;
}

inline Av1RtpUnit depacketize_av1(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t mtu = 0) {
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  return depacketize_av1(spans, mtu);
}

}  // namespace quelbrin::testing
