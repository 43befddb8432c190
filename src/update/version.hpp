#pragma once
// Release versions as the server and the agent write them ("0.5.2", "0.6.0-rc1", "0.5.2+7").
#include <cstdint>
#include <string_view>
#include <vector>

namespace quelbrin::update {

// The all-digit pieces between ".", "-" and "+" that fit in 64 bits, in order; every other
// piece is dropped, so the later numbers move forward.
std::vector<std::uint64_t> parse_version_numbers(std::string_view version);

// Strictly higher, position by position, a missing position counting as 0.
bool is_newer_version(std::string_view offered, std::string_view own);

}  // namespace quelbrin::update
