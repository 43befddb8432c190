#include "session/session_services.hpp"

#include "core/signaling_context.hpp"
#include "session/manager_status.hpp"
#include "session/session_manager.hpp"

namespace quelbrin {

namespace {

class ManagerSessions final : public SessionServices {
 public:
  boost::asio::awaitable<void> handle_viewer_signal(std::shared_ptr<SessionManager> manager, std::string from,
                                                    Json data) override {
    co_await quelbrin::handle_viewer_signal(manager, from, data);
  }
  boost::asio::awaitable<void> end_viewer_session(std::shared_ptr<SessionManager> manager, std::string viewer_id,
                                                  bool send_hangup) override {
    co_await quelbrin::end_viewer_session(*manager, viewer_id, send_hangup);
  }
  boost::asio::awaitable<void> viewer_hung_up(std::shared_ptr<SessionManager> manager, std::string viewer_id) override {
    co_await quelbrin::viewer_hung_up(manager, viewer_id);
  }
  boost::asio::awaitable<void> end_all_sessions(std::shared_ptr<SessionManager> manager, bool send_hangup) override {
    co_await quelbrin::end_all_sessions(*manager, send_hangup);
  }
  boost::asio::awaitable<void> end_connection(std::shared_ptr<SessionManager> manager) override {
    co_await quelbrin::end_admissions(*manager);
    co_await quelbrin::end_all_sessions(*manager, false);
  }
  void start_screen_offer(std::shared_ptr<SessionManager> manager, std::string viewer_id) override {
    quelbrin::start_screen_offer(manager, viewer_id);
  }
  void start_consent_timeout(std::shared_ptr<SessionManager> manager, std::string viewer_id) override {
    quelbrin::start_consent_timeout(manager, viewer_id);
  }
};

class ManagerAccessOfSessions final : public ManagerAccess {
 public:
  std::shared_ptr<SessionManager> open_manager(AppHandle app, std::shared_ptr<SignalingContext> context,
                                               SignalSender signal_tx) override {
    auto backend = viewer_backend_for(app);
    return make_session_manager(std::move(app), std::move(context), std::move(signal_tx), std::move(backend));
  }
  const SignalSender& signal_sender(const SessionManager& manager) override { return manager.signal_tx; }
  std::vector<SessionSummary> status_sessions(SessionManager& manager) override {
    return collect_status_sessions(manager.operator_names, manager.pending_consent).sessions;
  }
  void publish_status(SessionManager& manager) override { publish_agent_status(manager); }
  boost::asio::awaitable<void> remember_operator_name(SessionManager& manager, const std::string& viewer_id,
                                                      const std::string& operator_name) override {
    co_await quelbrin::remember_operator_name(manager, viewer_id, operator_name);
  }
  boost::asio::awaitable<bool> hold_consent(SessionManager& manager, const std::string& viewer_id,
                                            const std::string& operator_name) override {
    auto slot = co_await manager.pending_consent.lock();
    if (slot->has_value()) co_return false;
    *slot = PendingConsent{viewer_id, operator_name};
    co_return true;
  }
};

}  // namespace

std::shared_ptr<SessionServices> make_manager_session_services() { return std::make_shared<ManagerSessions>(); }
std::shared_ptr<ManagerAccess> make_manager_access() { return std::make_shared<ManagerAccessOfSessions>(); }

bool register_manager_session_services(const AppHandle& app) {
  const bool services = register_session_services(app, make_manager_session_services());
  const bool access = register_manager_access(app, make_manager_access());
  return services && access;
}

boost::asio::awaitable<bool> end_sessions_of_live_connection(const AppHandle& app, SignalingContext& context) {
  if (!context.manager_slot) co_return false;
  auto slot = co_await context.manager_slot->read();
  std::shared_ptr<SessionManager> manager = *slot;
  if (!manager) co_return false;
  std::shared_ptr<SessionServices> services = session_services(app);
  // Built outside the co_await (coroutine rule 1 in the README).
  auto ending = services->end_all_sessions(std::move(manager), true);
  co_await std::move(ending);
  co_return true;
}

}  // namespace quelbrin
