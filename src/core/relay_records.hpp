#pragma once
// Relay records shared between relay discovery, the agent run loop and the window's
// relay commands: a discovery answer and its relay entries, one probed
// relay as the user sees it, and the user's stored choice in preferred-relay.json.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quelbrin {

// The stored preferred relay (preferred-relay.json), and the user's pick as it travels
// from the window's command to the waiting run loop.
struct PreferredRelay {
  std::string id;
  std::string signaling;
  std::optional<std::string> host;
  // Carried as data only: never turns certificate checks off.
  bool tls_insecure = false;

  bool operator==(const PreferredRelay&) const = default;
};

struct RelayEntry {
  std::optional<std::string> id;
  std::optional<std::string> host;
  std::optional<std::string> region;
  std::optional<std::int32_t> priority;
  std::optional<std::string> signaling;
  std::optional<std::string> discovery;
};

struct DiscoveryResponse {
  std::uint32_t version = 0;
  std::optional<std::string> signaling;
  std::optional<bool> tls_insecure;  // carried as data only
  std::vector<RelayEntry> relays;
};

struct RelayStatus {
  std::string id;
  std::string host;
  std::string region;
  std::string signaling;
  std::optional<std::uint32_t> latency_ms;
  bool reachable = false;
};

inline constexpr const char* kPreferredRelayFile = "preferred-relay.json";

// Readers with the records' strict rules (listed keys once, kinds exact, an array in place
// of an object gives the values by position). The error is a plain text.
Result<DiscoveryResponse> parse_discovery_response(std::string_view text);
Result<PreferredRelay> parse_preferred_relay(std::string_view text);

// None when the file is missing, unreadable, not UTF-8 or not a valid record; never logs.
std::optional<PreferredRelay> load_preferred_relay(const std::filesystem::path& config_dir);
// Creates the folder, then writes the file; the failure is the system's error text.
Status save_preferred_relay(const std::filesystem::path& config_dir, const PreferredRelay& relay);
// The file form: a pretty object with two-space indentation and no final line break.
std::string preferred_relay_file_text(const PreferredRelay& relay);
// The compact object for the window: id, signaling, host (string or null), tlsInsecure.
std::string preferred_relay_json(const PreferredRelay& relay);

// A compact JSON array of the statuses, keys in field order.
std::string serialize_relay_status(std::vector<RelayStatus> list);

// Walks a status list in order, passing over unreachable relays.
class RelayCursor {
 public:
  explicit RelayCursor(const std::vector<RelayStatus>& list) : list_(&list) {}

 private:
  friend std::optional<RelayStatus> next_reachable_relay(RelayCursor& cursor);
  const std::vector<RelayStatus>* list_;
  std::size_t pos_ = 0;
};

std::optional<RelayStatus> next_reachable_relay(RelayCursor& cursor);

}  // namespace quelbrin
