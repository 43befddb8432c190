#include "webrtc/av1_packetizer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/av1_rtp_depacketizer.hpp"

namespace quelbrin::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using quelbrin::testing::depacketize_av1;
using quelbrin::testing::put_leb128_for_test;

enum ObuType : int { kSeq = 1, kTd = 2, kFrameHeader = 3, kMeta = 5, kFrame = 6, kTileList = 8, kPadding = 15 };

struct ObuSpec {
  int type;
  Bytes payload;
  bool extension = false;
  bool size_field = true;
};

// Frame payloads start with show_existing_frame and frame_type: 0x10 a key frame, 0x30 an
// inter frame; a sequence header payload starting 0x18 has a reduced still-picture header.
ObuSpec frame(std::size_t size, bool key, int type = kFrame) {
  Bytes p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (size) p[0] = key ? 0x10 : 0x30;
  return {type, p};
}
ObuSpec seq(std::uint8_t first = 0x00) { return {kSeq, {first, 0x0A, 0x0B, 0x0C}}; }
ObuSpec td() { return {kTd, {}}; }
ObuSpec meta(std::size_t size) { return {kMeta, Bytes(size, 0x5A)}; }

void put_obu(Bytes& out, const ObuSpec& o, bool size_field) {
  out.push_back(static_cast<std::uint8_t>((o.type << 3) | (o.extension ? 0x04 : 0) | (size_field ? 0x02 : 0)));
  if (o.extension) out.push_back(0x28);  // temporal id 1, spatial id 1
  if (size_field) put_leb128_for_test(out, o.payload.size());
  out.insert(out.end(), o.payload.begin(), o.payload.end());
}

Bytes encoder_output(const std::vector<ObuSpec>& obus) {
  Bytes out;
  for (const auto& o : obus) put_obu(out, o, o.size_field);
  return out;
}

// What a receiver rebuilds: the same OBUs without temporal delimiters and tile lists.
Bytes sent_obus(const std::vector<ObuSpec>& obus) {
  Bytes out;
  for (const auto& o : obus) {
    if (o.type != kTd && o.type != kTileList) put_obu(out, o, true);
  }
  return out;
}

std::vector<Bytes> split(const RtpPackets& p) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < p.count(); ++i) out.emplace_back(p.packet(i).begin(), p.packet(i).end());
  return out;
}

TEST(Av1Packetizer, TemporalUnitsRebuildByteForByte) {
  struct Case {
    const char* name;
    std::vector<ObuSpec> obus;
    std::size_t mtu;
    Bytes aggregation;  // expected aggregation header of every packet
  };
  ObuSpec ext = frame(40, false);
  ext.extension = true;
  ObuSpec unsized = frame(60, false);
  unsized.size_field = false;
  const std::vector<Case> cases = {
      // W = 2, N: a key frame with its sequence header in one packet.
      {"small key frame in one packet", {td(), seq(), frame(100, true)}, 1200, {0x28}},
      {"inter frame", {td(), frame(100, false)}, 1200, {0x10}},
      {"sequence header before an inter frame is no new sequence", {seq(), frame(50, false)}, 1200, {0x20}},
      {"reduced still-picture header is always a key frame", {seq(0x18), frame(30, false, kFrameHeader)}, 1200,
       {0x28}},
      // 1 + 3000 bytes over packets of 1188 payload bytes: Y, then Z and Y, then Z.
      {"one frame over three packets", {td(), frame(3000, false)}, 1200, {0x50, 0xD0, 0x90}},
      // Four elements: W = 0 and every element carries its length.
      {"several OBUs aggregated", {td(), seq(), meta(20), meta(20), frame(30, true)}, 1200, {0x08}},
      {"packet exactly at the MTU", {frame(200 - 12 - 1 - 1, false)}, 200, {0x10}},
      {"one byte over the MTU", {frame(200 - 12 - 1, false)}, 200, {0x50, 0x90}},
      // 12 + 1 + (1 + 100) + (1 + 85): the second element fills the packet without a length.
      {"two OBUs exactly at the MTU", {meta(99), frame(85, false)}, 200, {0x20}},
      {"two OBUs one byte over the MTU", {meta(99), frame(86, false)}, 200, {0x60, 0x90}},
      {"fragment after an aggregated OBU", {seq(), frame(5000, true)}, 1200, {0x68, 0xD0, 0xD0, 0xD0, 0x90}},
      {"small OBUs spread over packets", {meta(300), meta(300), meta(300), meta(300), meta(300), meta(300)}, 500,
       {0x60, 0xF0, 0xE0, 0xA0}},
      {"extension header kept", {td(), ext}, 1200, {0x10}},
      {"tile list dropped", {td(), frame(20, false), {kTileList, Bytes(30, 1)}}, 1200, {0x10}},
      {"last OBU without a size field", {meta(10), unsized}, 1200, {0x20}},
      {"padding OBU kept", {frame(20, false), {kPadding, Bytes(5, 0)}}, 1200, {0x20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Av1Packetizer pay({100, 0xCAFEBABE, 4000}, c.mtu);
    const Bytes input = encoder_output(c.obus);
    auto packets = pay.packetize(input, 123456);
    ASSERT_TRUE(packets.ok()) << packets.error();
    auto unit = depacketize_av1(split(*packets), c.mtu);
    EXPECT_EQ(unit.error, "");
    EXPECT_EQ(unit.obus, sent_obus(c.obus));
    EXPECT_EQ(unit.aggregation, c.aggregation);
    EXPECT_EQ(unit.timestamp, 123456u);
    EXPECT_EQ(unit.ssrc, 0xCAFEBABEu);
    EXPECT_EQ(unit.payload_type, 100);
    EXPECT_EQ(pay.next_sequence(), 4000 + packets->count());
  }
}

TEST(Av1Packetizer, RandomUnitsRebuildAtEveryMtu) {
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::vector<ObuSpec> obus{td()};
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      // Sizes around the one- and two-byte length boundaries and the packet size.
      static const std::size_t sizes[] = {0, 1, 2, 126, 127, 128, 300, 1186, 1187, 1188, 4000, 20000};
      ObuSpec o = frame(sizes[rng() % std::size(sizes)] + rng() % 3, i == 0);
      o.type = i == 0 ? kFrame : kMeta;
      o.extension = rng() % 4 == 0;
      obus.push_back(o);
    }
    // Every other round with a header extension block, which takes its room from the MTU.
    const Bytes extension = round % 2 ? Bytes{0xBE, 0xDE, 0x00, 0x01, 0x12, 0x00, 0x00, 0x00} : Bytes{};
    const std::size_t mtu = 14 + extension.size() + rng() % 1400;
    SCOPED_TRACE(::testing::Message() << "round " << round << " mtu " << mtu);
    Av1Packetizer pay({96, 1, 65000}, mtu, extension);
    auto packets = pay.packetize(encoder_output(obus), 9);
    ASSERT_TRUE(packets.ok()) << packets.error();
    auto unit = depacketize_av1(split(*packets), mtu);
    ASSERT_EQ(unit.error, "");
    ASSERT_EQ(unit.obus, sent_obus(obus));
    ASSERT_EQ(unit.extension, extension);
  }
}

TEST(Av1Packetizer, MalformedOutputIsRefusedWithoutUsingSequenceNumbers) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"temporal delimiter only", {0x12, 0x00}},
      {"forbidden bit", {0xB2, 0x01, 0x00}},
      {"extension byte missing", {0x36}},
      {"size past the end", {0x32, 0x05, 0x10, 0x00}},
      {"size field cut off", {0x32, 0x80}},
      {"size field over eight bytes", {0x32, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"size over 32 bits", {0x32, 0x80, 0x80, 0x80, 0x80, 0x10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Av1Packetizer pay({96, 1, 10}, 1200);
    auto packets = pay.packetize(c.input, 0);
    ASSERT_FALSE(packets.ok());
    EXPECT_EQ(packets.error().rfind("av1 rtp: ", 0), 0u) << packets.error();
    EXPECT_EQ(pay.next_sequence(), 10);
  }
}

TEST(Av1Packetizer, SequenceNumbersRunOnAcrossUnitsAndWrap) {
  Av1Packetizer pay({96, 1, 65534}, 200);
  const Bytes big = encoder_output({frame(400, false)});  // three packets
  auto a = pay.packetize(big, 1);
  auto b = pay.packetize(big, 2);
  ASSERT_TRUE(a.ok() && b.ok());
  std::vector<std::uint16_t> seqs;
  for (const auto* p : {&*a, &*b}) {
    for (std::size_t i = 0; i < p->count(); ++i) seqs.push_back(static_cast<std::uint16_t>((p->packet(i)[2] << 8) | p->packet(i)[3]));
  }
  EXPECT_EQ(seqs, (std::vector<std::uint16_t>{65534, 65535, 0, 1, 2, 3}));
}

}  // namespace
}  // namespace quelbrin::webrtc
