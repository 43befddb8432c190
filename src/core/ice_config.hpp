#pragma once
// The ICE configuration of the latest `registered` message. One cell per agent run, behind
// an async read-write lock in the SignalingContext; the dispatcher replaces it on every
// registration, session starts and the status command read it.
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace quelbrin {

struct IceConfig {
  // The server's ICE server objects as it sent them (urls, username, credential).
  std::vector<Json> servers;
  // The transport policy word ("relay", "all") when the server gave one.
  std::optional<std::string> transport_policy;
  // Set once a `registered` message has been seen.
  bool received = false;
};

}  // namespace quelbrin
