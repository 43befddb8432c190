// The bound on the video sender's retransmissions.
#include <gtest/gtest.h>

#include "webrtc/resend_budget.hpp"

namespace quelbrin::webrtc {
namespace {

using std::chrono::milliseconds;

TEST(ResendBudget, AReserveAtFirstThenAShareOfTheStream) {
  ResendBudget b;
  const Clock::SteadyTime t{};
  std::uint16_t seq = 0;
  while (b.grant(seq, t)) ++seq;
  EXPECT_EQ(seq, 20) << "24 000 bytes of reserve in 1200-byte packets";
  for (int i = 0; i < 10; ++i) b.on_media(1200);  // earns two packets
  EXPECT_TRUE(b.grant(++seq, t));
  EXPECT_TRUE(b.grant(++seq, t));
  EXPECT_FALSE(b.grant(++seq, t));
  for (int i = 0; i < 10'000; ++i) b.on_media(1200);
  seq = 1000;
  int granted = 0;
  while (b.grant(seq++, t)) ++granted;
  EXPECT_EQ(granted, 20) << "a quiet stream saves up no more than the reserve";
}

TEST(ResendBudget, APacketIsResentAtMostOncePerGap) {
  ResendBudget b;
  const Clock::SteadyTime t{};
  EXPECT_TRUE(b.grant(7, t));
  EXPECT_FALSE(b.grant(7, t + milliseconds(99)));
  EXPECT_TRUE(b.grant(8, t + milliseconds(99))) << "another packet";
  EXPECT_TRUE(b.grant(7, t + milliseconds(100)));
  EXPECT_TRUE(b.grant(7 + 1024, t + milliseconds(101))) << "another packet in the same slot";
  EXPECT_EQ(b.granted(), 4u);
  EXPECT_EQ(b.refused(), 1u);
}

// The storm of a narrow link: every packet lost and asked for again and again. Whatever is
// asked, the resends stay within the share of the stream and the reserve.
TEST(ResendBudget, AStormOfRequestsGetsNoMoreThanTheShare) {
  ResendBudget b;
  Clock::SteadyTime t{};
  std::uint64_t media = 0;
  for (std::uint16_t seq = 0; seq < 5000; ++seq) {
    b.on_media(1100);
    media += 1100;
    for (std::uint16_t back = 0; back < 4; ++back) (void)b.grant(static_cast<std::uint16_t>(seq - back * 5), t);
    t += milliseconds(2);
  }
  const double resent = static_cast<double>(b.granted()) * 1100;
  EXPECT_LE(resent, 0.2 * static_cast<double>(media) + 24'000 + 1200);
  EXPECT_GE(resent, 0.18 * static_cast<double>(media)) << "the share is served";
}

}  // namespace
}  // namespace quelbrin::webrtc
