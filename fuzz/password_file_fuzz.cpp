// The unattended-password file's line, as the check reads it before any hashing. What the
// reader takes is a salt and a hash of the stored size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/password.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stored = quelbrin::parse_password_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (stored && stored->hash.size() != quelbrin::kPasswordHashBytes) std::abort();
  return 0;
}
