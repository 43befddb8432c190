#pragma once
// Hexadecimal text of bytes: written in lower case, read in either case.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelbrin {

std::string to_hex(std::span<const std::uint8_t> bytes);
// 0-15 for a hex digit of either case, -1 for anything else.
int hex_digit_value(char c);
// Nothing for an odd length or a character that is not a hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace quelbrin
