#pragma once
// The user's stored choice of relay (preferred-relay.json), also what the relay picker
// hands to the waiting run loop.
#include <optional>
#include <string>

namespace quelbrin {

struct PreferredRelay {
  std::string id;
  std::string signaling;
  std::optional<std::string> host;
  bool tls_insecure = false;  // carried as data only: certificate checks stay on

  bool operator==(const PreferredRelay&) const = default;
};

}  // namespace quelbrin
