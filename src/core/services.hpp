#pragma once
// What the signaling connection needs of the session manager and of self-update, as
// narrow interfaces found in the app's state registry. The session manager and the
// updater register their implementations at start-up; tests register fakes. Without one,
// a stand-in answers that the feature is not available and does nothing else.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/signal_sender.hpp"
#include "core/status.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin {

struct SessionManager;
struct SignalingContext;

// A release offered by the server's `update` message.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;
  bool force = false;
};

class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // Routes a viewer's `signal` data to its session (or its screen pick).
  virtual boost::asio::awaitable<void> handle_viewer_signal(std::shared_ptr<SessionManager> manager,
                                                            std::string from, Json data) = 0;
  // Ends one viewer's session; with `send_hangup` it first queues a hangup to the viewer.
  virtual boost::asio::awaitable<void> end_viewer_session(std::shared_ptr<SessionManager> manager,
                                                          std::string viewer_id, bool send_hangup) = 0;
  // The server's hangup of a viewer: its consent request, if one waits, goes with it, and
  // its session ends without a hangup.
  virtual boost::asio::awaitable<void> viewer_hung_up(std::shared_ptr<SessionManager> manager,
                                                      std::string viewer_id) = 0;
  // Ends every session of the manager in turn.
  virtual boost::asio::awaitable<void> end_all_sessions(std::shared_ptr<SessionManager> manager,
                                                        bool send_hangup) = 0;
  // The connection has ended: every admission ends with it, so that a session start still
  // under way closes its session, then every session ends without a hangup. By default
  // only the latter.
  virtual boost::asio::awaitable<void> end_connection(std::shared_ptr<SessionManager> manager);
  // Offers the screens to a viewer just accepted (or starts its session on the only one)
  // as a task of its own, and returns at once: the connection goes on reading and writing
  // while the peer is built. A failed offer ends the viewer with a hangup.
  virtual void start_screen_offer(std::shared_ptr<SessionManager> manager, std::string viewer_id) = 0;
  // Starts the task that answers a still-pending consent request with "timeout" after 30 s.
  virtual void start_consent_timeout(std::shared_ptr<SessionManager> manager, std::string viewer_id) = 0;
};

// A connection's own session manager as the signaling side opens it, admits viewers into
// it and shows it in the window's status. The connection holds its manager only as a
// handle and passes it back here.
class ManagerAccess {
 public:
  virtual ~ManagerAccess() = default;
  // The connection's own session manager: no sessions yet. Null without a session manager
  // in this build.
  virtual std::shared_ptr<SessionManager> open_manager(AppHandle app, std::shared_ptr<SignalingContext> context,
                                                       SignalSender signal_tx) = 0;
  // Where the manager's messages to the server go.
  virtual const SignalSender& signal_sender(const SessionManager& manager) = 0;
  // The viewers the window lists, taken without waiting.
  virtual std::vector<SessionSummary> status_sessions(SessionManager& manager) = 0;
  // Rebuilds the window's status from the manager and sends it.
  virtual void publish_status(SessionManager& manager) = 0;
  // A viewer admitted by password: records its name and opens its admission.
  virtual boost::asio::awaitable<void> remember_operator_name(SessionManager& manager, const std::string& viewer_id,
                                                              const std::string& operator_name) = 0;
  // Parks the request as the one waiting for the local user's answer; false when another
  // request waits already.
  virtual boost::asio::awaitable<bool> hold_consent(SessionManager& manager, const std::string& viewer_id,
                                                    const std::string& operator_name) = 0;
};

// What the triggers hand to self-update. `tls_insecure` is data only.
struct UpdateRequest {
  AppHandle app;
  std::string device_id;
  std::string own_version;
  std::string signaling_url;  // release check only
  SignalSender signal_tx;
  bool tls_insecure = false;
};

class UpdateServices {
 public:
  virtual ~UpdateServices() = default;
  virtual boost::asio::awaitable<void> check_for_update(UpdateRequest request) = 0;
  virtual boost::asio::awaitable<void> apply_update(UpdateRequest request, UpdateOffer offer) = 0;
  // After a registration: reports the outcome of an update applied before this start, read
  // from `dir`, to the server. Blocking (file work).
  virtual void report_applied_update(const std::filesystem::path& dir, const std::string& device_id,
                                     const std::string& own_version, const SignalSender& tx) = 0;
};

// The registered implementation, else the stand-in.
std::shared_ptr<SessionServices> session_services(const AppHandle& app);
std::shared_ptr<UpdateServices> update_services(const AppHandle& app);
std::shared_ptr<ManagerAccess> manager_access(const AppHandle& app);

// Registers an implementation (false when one is registered already).
bool register_session_services(const AppHandle& app, std::shared_ptr<SessionServices> services);
bool register_update_services(const AppHandle& app, std::shared_ptr<UpdateServices> services);
bool register_manager_access(const AppHandle& app, std::shared_ptr<ManagerAccess> access);

// The connection's own session manager (SessionManager::new), through `manager_access`.
std::shared_ptr<SessionManager> new_session_manager(AppHandle app, std::shared_ptr<SignalingContext> context,
                                                    SignalSender signal_tx);

}  // namespace quelbrin
