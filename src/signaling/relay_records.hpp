#pragma once
// Relay records shared between relay discovery, the agent run loop and the window's
// relay commands.
#include <optional>
#include <string>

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

}  // namespace quelbrin
