#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace quelbrin::platform {
namespace {

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = start;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  Status st = raise_descriptor_limit();
  ASSERT_TRUE(st.ok()) << st.error();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max);
  EXPECT_EQ(now.rlim_max, start.rlim_max);
  // Already at the hard limit: nothing to do, no error.
  EXPECT_TRUE(raise_descriptor_limit().ok());
}

}  // namespace
}  // namespace quelbrin::platform
