// A discovery answer through one whole discovery run: the endpoint answers with the input,
// every relay probe it leads to answers with the input again or fails (the first byte
// decides which, and the endpoint's HTTP status); then the list as the window gets it, the
// walk over reachable relays and the choice of one by id.
#include <cstdint>
#include <string>
#include <vector>

#include "signaling/discovery.hpp"
#include "core/relay_records.hpp"

namespace {

using namespace quelbrin;

class ScriptedHttp final : public DiscoveryHttp {
 public:
  ScriptedHttp(std::uint8_t mode, std::string body) : mode_(mode), body_(std::move(body)) {}
  Result<Reply> get(const std::string&) override {
    const bool first = calls_++ == 0;
    if (!first && (mode_ & 1)) return make_error("connect failed");
    const std::uint16_t status = first && (mode_ & 2) ? 404 : 200;
    return Reply{status, body_};
  }

 private:
  std::uint8_t mode_;
  std::string body_;
  int calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ScriptedHttp http(data[0], std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  ManualClock clock;
  auto run = run_discovery(http, clock, {"https://relay.test/api/discovery", "https://relay2.test/api/discovery"});
  if (!run) {
    (void)run.error_text();
    return 0;
  }
  (void)serialize_relay_status(run->relays);
  RelayCursor cursor(run->relays);
  while (next_reachable_relay(cursor)) {
  }
  (void)select_relay_from(run, run->relays.front().id);
  return 0;
}
