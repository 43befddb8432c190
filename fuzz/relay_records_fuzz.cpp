// preferred-relay.json as read back from the settings folder. A record the reader takes must
// survive its own write: the stored text reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/relay_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelbrin;
  auto relay = parse_preferred_relay(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!relay) return 0;
  auto again = parse_preferred_relay(preferred_relay_file_text(*relay));
  if (!again || !(*again == *relay)) std::abort();
  (void)preferred_relay_json(*relay);
  return 0;
}
