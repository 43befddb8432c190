#include "update/version.hpp"

#include <algorithm>
#include <charconv>

namespace quelbrin::update {

std::vector<std::uint64_t> parse_version_numbers(std::string_view version) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (start <= version.size()) {
    std::size_t end = version.find_first_of(".-+", start);
    if (end == std::string_view::npos) end = version.size();
    std::string_view piece = version.substr(start, end - start);
    const bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      if (ec == std::errc() && ptr == piece.data() + piece.size()) out.push_back(n);
    }
    start = end + 1;
  }
  return out;
}

bool is_newer_version(std::string_view offered, std::string_view own) {
  const auto a = parse_version_numbers(offered);
  const auto b = parse_version_numbers(own);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace quelbrin::update
