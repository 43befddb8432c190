#pragma once
// Environment values as the agent reads them: flags count only when exactly "1";
// numbers that are unset or invalid give the caller's default. Nothing is cached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelbrin::env {

// The value when the variable is set and is valid UTF-8 (the empty text included).
std::optional<std::string> text(const char* name);
bool flag(const char* name);
// Decimal digits only (no sign, no blanks); values outside the type's range are invalid.
std::uint64_t u64(const char* name, std::uint64_t fallback);
std::uint32_t u32(const char* name, std::uint32_t fallback);

bool is_valid_utf8(std::string_view s);

}  // namespace quelbrin::env
