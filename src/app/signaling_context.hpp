#pragma once
// The records that tie the agent run loop to the rest of the agent: where to connect, the
// one SignalingContext of the run, and the gate that hands the user's relay pick over.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "signaling/ice_config.hpp"
#include "signaling/preferred_relay.hpp"
#include "util/async.hpp"

namespace quelbrin {

struct SessionManager;

struct SignalingTarget {
  std::string url;
  std::string source;  // "preferred", "user-selected" or "fallback"
  std::optional<std::string> relay_id;
  std::optional<std::string> relay_host;
  bool tls_insecure = false;  // data only

  bool operator==(const SignalingTarget&) const = default;
};

using ManagerSlot = AsyncRwLock<std::shared_ptr<SessionManager>>;

struct SignalingContext {
  std::string device_id;
  std::string hostname;
  std::string platform;
  std::string version;
  SignalingTarget target;
  std::filesystem::path config_dir;
  std::shared_ptr<AsyncRwLock<IceConfig>> ice_config = std::make_shared<AsyncRwLock<IceConfig>>();
  std::shared_ptr<ManagerSlot> manager_slot = std::make_shared<ManagerSlot>();
};

struct RelayPickerGate {
  AsyncMutex<std::optional<OneshotSender<PreferredRelay>>> sender;
};

}  // namespace quelbrin
