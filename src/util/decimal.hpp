#pragma once
// Unsigned decimal numbers as the agent reads them from its environment and settings:
// ASCII digits only, no blanks, no minus, the value within 64 bits.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quelbrin {

// Whether one "+" may stand before the digits.
enum class LeadingPlus { Refused, Allowed };

// The value of `text`, or nothing when it is not such a number (an empty text, a lone
// "+", a second sign, or a value past the 64-bit range included).
std::optional<std::uint64_t> parse_u64(std::string_view text, LeadingPlus plus);

}  // namespace quelbrin
