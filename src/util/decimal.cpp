#include "util/decimal.hpp"

#include <limits>

namespace quelbrin {

std::optional<std::uint64_t> parse_u64(std::string_view text, LeadingPlus plus) {
  if (plus == LeadingPlus::Allowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

}  // namespace quelbrin
