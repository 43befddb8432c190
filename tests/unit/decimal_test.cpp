#include <gtest/gtest.h>

#include "util/decimal.hpp"

namespace quelbrin {
namespace {

constexpr std::uint64_t kMax = 18446744073709551615ULL;

TEST(Decimal, DigitsOnlyWithinSixtyFourBitsAndAPlusOnlyWhereAllowed) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> refused;  // LeadingPlus::Refused
    std::optional<std::uint64_t> allowed;  // LeadingPlus::Allowed
  } cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"2000", 2000, 2000},
      {"+7", std::nullopt, 7},
      {"+0", std::nullopt, 0},
      {"18446744073709551615", kMax, kMax},
      {"+18446744073709551615", std::nullopt, kMax},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++7", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"-7", std::nullopt, std::nullopt},
      {"+-7", std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
      {"7 ", std::nullopt, std::nullopt},
      {"7a", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"\xd9\xa3", std::nullopt, std::nullopt},  // a digit of another script
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64(c.text, LeadingPlus::Refused), c.refused) << '"' << c.text << '"';
    EXPECT_EQ(parse_u64(c.text, LeadingPlus::Allowed), c.allowed) << '"' << c.text << '"';
  }
  // A text cut out of a longer one ends where its view ends.
  EXPECT_EQ(parse_u64(std::string_view("123456").substr(0, 3), LeadingPlus::Refused), 123u);
}

}  // namespace
}  // namespace quelbrin
