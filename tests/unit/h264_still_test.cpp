#include "platform/linux/h264_still.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quelbrin::platform::h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(H264Still, EmulationPreventionBothWays) {
  struct Case {
    Bytes rbsp, payload;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x00, 0x01}},
      {{0x00, 0x00, 0x01, 0x00, 0x00, 0x02}, {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x02}},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x04}, {0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x04}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03}},  // a final zero gets a 03 too
      {{0x12, 0x00, 0x34, 0x00, 0x00, 0x05}, {0x12, 0x00, 0x34, 0x00, 0x00, 0x05}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_rbsp(c.rbsp), c.payload);
    EXPECT_EQ(unescape_rbsp(c.payload), c.rbsp);
  }
}

TEST(H264Still, SplitsThreeAndFourByteStartCodes) {
  const Bytes stream = {0x00, 0x00, 0x00, 0x01, 0x67, 0xAA, 0x00, 0x00, 0x01, 0x68, 0xBB,
                        0x00, 0x00, 0x00, 0x01, 0x65, 0x01, 0x00, 0x00, 0x03, 0x00};
  const std::vector<NalUnit> units = split_annex_b(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].type, 7);
  EXPECT_EQ(units[0].size, 2u);
  EXPECT_EQ(units[1].type, 8);
  EXPECT_EQ(units[1].size, 2u) << "the zero of the next start code is not part of it";
  EXPECT_EQ(units[2].type, 5);
  EXPECT_EQ(units[2].ref_idc, 3);
  EXPECT_EQ(units[2].size, 6u);
  EXPECT_TRUE(split_annex_b(Bytes{0x00, 0x00, 0x01}).empty());
  EXPECT_TRUE(split_annex_b(Bytes{0x12, 0x34}).empty());
}

// Nothing is written for a stream it has not seen an IDR of, or one whose parameter sets it
// cannot read; what it cannot follow passes through untouched.
TEST(H264Still, WritesNothingForAStreamItCannotFollow) {
  StillPictures still;
  EXPECT_FALSE(still.can_repeat());
  EXPECT_TRUE(still.repeat().empty());

  const Bytes garbage = {0x00, 0x00, 0x00, 0x01, 0x67, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE,
                         0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x80, 0x10};
  Bytes unit = garbage;
  still.follow(unit);
  EXPECT_EQ(unit, garbage);
  EXPECT_FALSE(still.can_repeat());

  Bytes empty;
  still.follow(empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(still.can_repeat());
}

}  // namespace
}  // namespace quelbrin::platform::h264
