#include "webrtc/av1_packetizer.hpp"

#include <algorithm>
#include <utility>

namespace quelbrin::webrtc {

namespace {

constexpr int kObuSequenceHeader = 1;
constexpr int kObuTemporalDelimiter = 2;
constexpr int kObuFrameHeader = 3;
constexpr int kObuFrame = 6;
constexpr int kObuTileList = 8;

// The smallest packet that still carries one byte of an element after the aggregation header.
constexpr std::size_t kMinMtu = kRtpHeaderSize + 2;

struct Obu {
  std::uint8_t header[2] = {0, 0};
  std::size_t header_size = 1;
  std::span<const std::uint8_t> payload;

  std::size_t size() const { return header_size + payload.size(); }
};

struct TemporalUnit {
  std::vector<Obu> obus;
  bool starts_sequence = false;
};

std::size_t leb128_size(std::size_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void put_leb128(std::vector<std::uint8_t>& out, std::size_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// AV1 caps a LEB128 field at 8 bytes and its value at 2^32 - 1.
Result<std::size_t> read_leb128(std::span<const std::uint8_t> data, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= data.size()) return make_error("av1 rtp: truncated OBU size");
    const std::uint8_t b = data[pos++];
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      if (value > 0xFFFFFFFFu) return make_error("av1 rtp: OBU size out of range");
      return static_cast<std::size_t>(value);
    }
  }
  return make_error("av1 rtp: OBU size field too long");
}

Result<TemporalUnit> parse_temporal_unit(std::span<const std::uint8_t> data) {
  TemporalUnit tu;
  bool sequence_header = false;
  bool reduced_still_picture = false;
  bool frame_seen = false;
  bool key_frame = false;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::uint8_t h = data[pos];
    if (h & 0x80) return make_error("av1 rtp: OBU forbidden bit set");
    const int type = (h >> 3) & 0x0F;
    const bool has_size = h & 0x02;
    Obu obu;
    obu.header_size = (h & 0x04) ? 2 : 1;
    if (data.size() - pos < obu.header_size) return make_error("av1 rtp: truncated OBU header");
    // The element length carries the size, so the OBU goes out without its own size field.
    obu.header[0] = static_cast<std::uint8_t>(h & ~0x02);
    if (obu.header_size == 2) obu.header[1] = data[pos + 1];
    pos += obu.header_size;
    std::size_t size = data.size() - pos;
    if (has_size) {
      auto s = read_leb128(data, pos);
      if (!s) return std::move(s).take_error();
      size = *s;
      if (size > data.size() - pos) return make_error("av1 rtp: OBU larger than the temporal unit");
    }
    obu.payload = data.subspan(pos, size);
    pos += size;
    if (type == kObuTemporalDelimiter || type == kObuTileList) continue;
    if (type == kObuSequenceHeader) {
      sequence_header = true;
      // seq_profile (3 bits), still_picture, reduced_still_picture_header.
      reduced_still_picture = !obu.payload.empty() && (obu.payload[0] & 0x08);
    } else if ((type == kObuFrame || type == kObuFrameHeader) && !frame_seen) {
      frame_seen = true;
      // show_existing_frame = 0 and frame_type = KEY_FRAME (0); a reduced header has
      // neither field and is always a key frame.
      key_frame = reduced_still_picture ||
                  (!obu.payload.empty() && !(obu.payload[0] & 0x80) && ((obu.payload[0] >> 5) & 0x03) == 0);
    }
    tu.obus.push_back(obu);
  }
  if (tu.obus.empty()) return make_error("av1 rtp: no OBU to send");
  tu.starts_sequence = sequence_header && key_frame;
  return tu;
}

// One OBU element of a packet: the whole OBU or a fragment of it.
struct Piece {
  std::size_t obu;
  std::size_t offset;
  std::size_t size;
};

struct PacketPlan {
  std::vector<Piece> pieces;
  bool continues_previous = false;  // Z
  bool continues_next = false;      // Y
};

// W counts up to three elements and spares the last one its length field; with more, W is
// 0 and every element carries a length.
bool has_length_field(std::size_t index, std::size_t count) { return count > 3 || index + 1 < count; }

std::size_t payload_size(const std::vector<Piece>& pieces) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    n += pieces[i].size;
    if (has_length_field(i, pieces.size())) n += leb128_size(pieces[i].size);
  }
  return n;
}

std::vector<PacketPlan> plan_packets(const std::vector<Obu>& obus, std::size_t capacity) {
  std::vector<PacketPlan> plans;
  PacketPlan cur;
  for (std::size_t i = 0; i < obus.size(); ++i) {
    std::size_t offset = 0;
    std::size_t rest = obus[i].size();
    while (rest > 0) {
      cur.pieces.push_back(Piece{i, offset, rest});
      if (payload_size(cur.pieces) <= capacity) break;
      // The rest does not fit: the largest fragment that closes this packet. Elements
      // before the last always carry their length.
      std::size_t others = 1;
      for (std::size_t k = 0; k + 1 < cur.pieces.size(); ++k) {
        others += cur.pieces[k].size + leb128_size(cur.pieces[k].size);
      }
      std::size_t room = capacity > others ? capacity - others : 0;
      if (cur.pieces.size() > 3 && room > 0) room -= std::min(room, leb128_size(room));
      if (room == 0) {
        // Not even one byte fits after the elements already here: the OBU starts afresh.
        cur.pieces.pop_back();
        plans.push_back(std::move(cur));
        cur = PacketPlan{};
        continue;
      }
      cur.pieces.back().size = room;
      cur.continues_next = true;
      plans.push_back(std::move(cur));
      cur = PacketPlan{};
      cur.continues_previous = true;
      offset += room;
      rest -= room;
    }
  }
  if (!cur.pieces.empty()) plans.push_back(std::move(cur));
  return plans;
}

void put_be(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_piece(std::vector<std::uint8_t>& out, const Obu& obu, const Piece& piece) {
  std::size_t from = piece.offset;
  std::size_t left = piece.size;
  if (from < obu.header_size) {
    const std::size_t n = std::min(left, obu.header_size - from);
    out.insert(out.end(), obu.header + from, obu.header + from + n);
    from += n;
    left -= n;
  }
  if (left > 0) {
    const std::uint8_t* src = obu.payload.data() + (from - obu.header_size);
    out.insert(out.end(), src, src + left);
  }
}

}  // namespace

Av1Packetizer::Av1Packetizer(RtpStreamIds ids, std::size_t mtu, std::vector<std::uint8_t> header_extension)
    : ids_(ids),
      extension_(std::move(header_extension)),
      mtu_(std::max(mtu, kMinMtu + extension_.size())),
      sequence_(ids.first_sequence) {}

Result<RtpPackets> Av1Packetizer::packetize(std::span<const std::uint8_t> temporal_unit, std::uint32_t rtp_timestamp) {
  auto tu = parse_temporal_unit(temporal_unit);
  if (!tu) return std::move(tu).take_error();
  const std::size_t header_size = kRtpHeaderSize + extension_.size();
  const auto plans = plan_packets(tu->obus, mtu_ - header_size);

  RtpPackets out;
  out.bytes.reserve(temporal_unit.size() + plans.size() * (header_size + 8));
  out.ends.reserve(plans.size());
  for (std::size_t p = 0; p < plans.size(); ++p) {
    const auto& plan = plans[p];
    const bool last = p + 1 == plans.size();
    // Version 2, no padding or CSRC; the extension bit when there is a block to carry.
    out.bytes.push_back(extension_.empty() ? 0x80 : 0x90);
    out.bytes.push_back(static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (ids_.payload_type & 0x7F)));
    put_be(out.bytes, sequence_++, 2);
    put_be(out.bytes, rtp_timestamp, 4);
    put_be(out.bytes, ids_.ssrc, 4);
    out.bytes.insert(out.bytes.end(), extension_.begin(), extension_.end());

    const std::size_t count = plan.pieces.size();
    std::uint8_t aggregation = 0;
    if (plan.continues_previous) aggregation |= 0x80;
    if (plan.continues_next) aggregation |= 0x40;
    if (count <= 3) aggregation |= static_cast<std::uint8_t>(count << 4);
    if (p == 0 && tu->starts_sequence) aggregation |= 0x08;
    out.bytes.push_back(aggregation);
    for (std::size_t i = 0; i < count; ++i) {
      const auto& piece = plan.pieces[i];
      if (has_length_field(i, count)) put_leb128(out.bytes, piece.size);
      put_piece(out.bytes, tu->obus[piece.obu], piece);
    }
    out.ends.push_back(out.bytes.size());
  }
  return out;
}

}  // namespace quelbrin::webrtc
