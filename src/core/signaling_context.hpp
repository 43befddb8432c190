#pragma once
// The records that tie the agent run loop to the rest of the agent: where to connect
// (SignalingTarget), the agent's identity toward the server with the two cells the
// signaling side fills (SignalingContext), and the gate through which the window's relay
// pick reaches the waiting run loop (RelayPickerGate). All live in the app's state registry.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/ice_config.hpp"
#include "core/relay_records.hpp"
#include "core/release_check_gate.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace quelbrin {

struct SessionManager;

namespace target_source {
inline constexpr const char* kPreferred = "preferred";
inline constexpr const char* kUserSelected = "user-selected";
inline constexpr const char* kFallback = "fallback";
}  // namespace target_source

struct SignalingTarget {
  std::string url;
  std::string source;  // one of target_source
  std::optional<std::string> relay_id;
  std::optional<std::string> relay_host;
  // Mirrors the relay records' tlsInsecure; data only, certificates are always checked.
  bool tls_insecure = false;
};

using IceConfigCell = AsyncRwLock<IceConfig>;
// Holds the manager of the live signaling connection; null between connections.
using ManagerSlot = AsyncRwLock<std::shared_ptr<SessionManager>>;

// The connection word and detail of the status last sent to the windows.
struct ShownStatus {
  std::mutex mu;
  std::string connection;
  std::string detail;
};

// One per desktop-agent run. The texts and the target never change after creation.
struct SignalingContext {
  std::string device_id;
  std::string hostname;
  std::string platform;
  std::string version;
  SignalingTarget target;
  std::filesystem::path config_dir;
  std::shared_ptr<IceConfigCell> ice_config;
  std::shared_ptr<ManagerSlot> manager_slot;
  // The post-registration release checks of every connection of this run.
  std::shared_ptr<ReleaseCheckGate> release_checks = std::make_shared<ReleaseCheckGate>();
  // Kept by every emission of a status, so that the status command can say what the window
  // was last told about the connection itself (starting, connecting, reconnecting).
  std::shared_ptr<ShownStatus> shown = std::make_shared<ShownStatus>();
};

// A context with this build's platform word and version, an ICE cell that has received
// nothing and an empty manager slot.
std::shared_ptr<SignalingContext> make_signaling_context(std::string device_id, std::string hostname,
                                                         SignalingTarget target, std::filesystem::path config_dir);

// Registers the context unless one is registered already (that one then stays; false).
bool register_signaling_context(const AppHandle& app, std::shared_ptr<SignalingContext> context);
// Nothing until the run loop has registered its context.
std::shared_ptr<SignalingContext> signaling_context_lookup(const AppHandle& app);

// The sending end of the pick channel while the run loop waits for the user's relay pick.
struct RelayPickerGate {
  AsyncMutex<std::optional<OneshotSender<PreferredRelay>>> sender;
};

bool register_relay_picker_gate(const AppHandle& app);
std::shared_ptr<RelayPickerGate> relay_gate_lookup(const AppHandle& app);

// The run loop's side: parks a new sending end in the gate (ending the channel of any
// sender parked before) and gives the receiving end to wait on. The gate's lock is held
// only for the swap.
boost::asio::awaitable<OneshotReceiver<PreferredRelay>> park_relay_pick(RelayPickerGate& gate);

inline constexpr const char* kPickConnected = "connected";
inline constexpr const char* kPickRestartRequired = "restart_required";

// The window's side, after the picked relay was looked up and saved (`resolved`). A failed
// look-up or save is passed on and leaves the gate untouched, so a later pick still reaches
// the waiting run loop. Otherwise the gate is emptied: "connected" when the pick went to
// the waiting run loop, "restart_required" when nobody waited for it (the saved relay is
// used at the next start). `resolved` is taken by reference (coroutine rules 1 and 4 in
// the README); it must outlive the call, and a delivered value is moved out of it.
boost::asio::awaitable<Result<std::string>> hand_over_relay_pick(RelayPickerGate& gate,
                                                                 Result<PreferredRelay>& resolved);

}  // namespace quelbrin
