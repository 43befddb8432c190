#include <cstdlib>

#include <gtest/gtest.h>

#include "util/env.hpp"

namespace quelbrin {
namespace {

TEST(Env, FlagCountsOnlyExactlyOne) {
  struct Case {
    const char* value;
    bool set;
  };
  for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{"1 ", false}, Case{" 1", false},
                        Case{"", false}, Case{"01", false}}) {
    ::setenv("QUELBRIN_TEST_FLAG", c.value, 1);
    EXPECT_EQ(env::flag("QUELBRIN_TEST_FLAG"), c.set) << '"' << c.value << '"';
  }
  ::unsetenv("QUELBRIN_TEST_FLAG");
  EXPECT_FALSE(env::flag("QUELBRIN_TEST_FLAG"));
}

TEST(Env, NumbersFallBackWhenUnsetOrInvalid) {
  ::unsetenv("QUELBRIN_TEST_NUM");
  EXPECT_EQ(env::u32("QUELBRIN_TEST_NUM", 5), 5u);
  struct Case {
    const char* value;
    std::uint32_t want;
  };
  for (const Case& c : {Case{"7", 7}, Case{"0", 0}, Case{"-3", 5}, Case{"3x", 5}, Case{"", 5}, Case{" 4", 5},
                        Case{"4294967295", 4294967295u}, Case{"4294967296", 5}}) {
    ::setenv("QUELBRIN_TEST_NUM", c.value, 1);
    EXPECT_EQ(env::u32("QUELBRIN_TEST_NUM", 5), c.want) << '"' << c.value << '"';
  }
}

TEST(Env, TextRejectsInvalidUtf8) {
  ::setenv("QUELBRIN_TEST_TEXT", "", 1);
  EXPECT_EQ(env::text("QUELBRIN_TEST_TEXT"), std::optional<std::string>(""));
  ::setenv("QUELBRIN_TEST_TEXT", "wss://örnek", 1);
  EXPECT_EQ(env::text("QUELBRIN_TEST_TEXT"), std::optional<std::string>("wss://örnek"));
  ::setenv("QUELBRIN_TEST_TEXT", "\xff\xfe", 1);
  EXPECT_FALSE(env::text("QUELBRIN_TEST_TEXT").has_value());
  EXPECT_FALSE(env::is_valid_utf8("\xc3"));          // truncated
  EXPECT_FALSE(env::is_valid_utf8("\xc0\x80"));      // overlong
  EXPECT_FALSE(env::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_TRUE(env::is_valid_utf8("\xf0\x9f\x98\x80"));
}

}  // namespace
}  // namespace quelbrin
