#pragma once
// Where the agent connects.
#include <optional>
#include <string>

namespace quelbrin {

struct SignalingTarget {
  std::string url;     // "ws://" or "wss://"
  std::string source;  // "preferred", "user-selected" or "fallback"
  std::optional<std::string> relay_id;
  std::optional<std::string> relay_host;
  bool tls_insecure = false;  // the relay's tlsInsecure value, data only: checks stay on
};

}  // namespace quelbrin
