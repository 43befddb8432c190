// The release answer of /api/agent-releases/latest, through its reader and the version rule
// an answer must pass before it reaches the apply step.
#include <cstdint>
#include <string_view>

#include "signaling/protocol.hpp"
#include "update/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto latest = quelbrin::update::parse_latest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (latest) (void)quelbrin::signaling::valid_release_version(latest->version);
  return 0;
}
