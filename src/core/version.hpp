#pragma once

namespace quelbrin {
inline constexpr const char* kProductName = "Quelbrin";
inline constexpr const char* kVersion = "0.5.2";
inline constexpr const char* kServiceName = "QuelbrinService";
}  // namespace quelbrin
