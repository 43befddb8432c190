#pragma once
// The neighbours the desktop shell and the agent run loop call: relay discovery, the
// signaling session and the self-update schedule.
// Registered once in the state registry; tests register fakes. Until a neighbour exists
// in this build its entry says plainly that it is not available.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/relay_records.hpp"
#include "core/signal_sender.hpp"
#include "core/signaling_context.hpp"
#include "util/clock.hpp"

namespace quelbrin {

// The answer of relay discovery: the probed relays (reachable first) and the answer's
// list-wide tlsInsecure flag. A failure is the DiscoveryError text.
struct DiscoveredRelays {
  std::vector<RelayStatus> relays;
  std::optional<bool> tls_insecure;
};

// What a release check needs of the live connection.
struct UpdateTarget {
  std::string url;
  bool tls_insecure = false;
  SignalSender sender;
};
using UpdateTargetProvider = std::shared_ptr<const std::function<std::optional<UpdateTarget>()>>;

struct AgentServices {
  Clock* clock = &real_clock();
  std::function<std::optional<PreferredRelay>(const std::filesystem::path&)> load_preferred_relay;
  std::function<Status(const std::filesystem::path&, const PreferredRelay&)> save_preferred_relay;
  std::function<boost::asio::awaitable<Result<DiscoveredRelays>>()> discover_relays;
  std::function<boost::asio::awaitable<Result<SignalingTarget>>(std::string relay_id)> select_relay_by_id;
  // Serves one connection to its end; always ends with the error text of that end.
  std::function<boost::asio::awaitable<std::string>(AppHandle, std::shared_ptr<SignalingContext>)>
      run_signaling_session;
  // Never completes.
  std::function<boost::asio::awaitable<void>(AppHandle, std::string device_id, std::string version,
                                             UpdateTargetProvider)>
      run_update_schedule;

  // The entries of this build; discovery runs on `runtime`'s blocking pool.
  static AgentServices defaults(Runtime& runtime);
};

}  // namespace quelbrin
