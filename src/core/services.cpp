#include "core/services.hpp"

#include "core/signaling_context.hpp"
#include "util/log.hpp"

namespace quelbrin {

boost::asio::awaitable<void> SessionServices::end_connection(std::shared_ptr<SessionManager> manager) {
  // Built outside the co_await (coroutine rule 1 in the README).
  auto ending = end_all_sessions(std::move(manager), false);
  co_await std::move(ending);
}

namespace {

// Registered in the state registry under the interface type, so that lookups find the
// implementation whatever its own type is.
struct SessionServicesCell {
  std::shared_ptr<SessionServices> impl;
};
struct UpdateServicesCell {
  std::shared_ptr<UpdateServices> impl;
};
struct ManagerAccessCell {
  std::shared_ptr<ManagerAccess> impl;
};

class UnavailableSessions final : public SessionServices {
 public:
  boost::asio::awaitable<void> handle_viewer_signal(std::shared_ptr<SessionManager>, std::string from, Json) override {
    log::warn(log::target::kSessionManager, "viewer session handling is not available; signal from {} dropped",
              log::outside(from));
    co_return;
  }
  boost::asio::awaitable<void> end_viewer_session(std::shared_ptr<SessionManager>, std::string, bool) override {
    co_return;  // no session can have started without the session manager
  }
  boost::asio::awaitable<void> viewer_hung_up(std::shared_ptr<SessionManager>, std::string) override { co_return; }
  boost::asio::awaitable<void> end_all_sessions(std::shared_ptr<SessionManager>, bool) override { co_return; }
  void start_screen_offer(std::shared_ptr<SessionManager>, std::string viewer_id) override {
    log::warn(log::target::kSessionManager, "viewer sessions are not available in this build; no offer to {}",
              log::outside(viewer_id));
  }
  void start_consent_timeout(std::shared_ptr<SessionManager>, std::string viewer_id) override {
    log::warn(log::target::kSessionManager, "consent timeout is not available; request of {} stays open",
              log::outside(viewer_id));
  }
};

class UnavailableUpdates final : public UpdateServices {
 public:
  boost::asio::awaitable<void> check_for_update(UpdateRequest) override {
    log::warn(log::target::kUpdate, "self-update is not available in this build; release check skipped");
    co_return;
  }
  boost::asio::awaitable<void> apply_update(UpdateRequest, UpdateOffer offer) override {
    log::warn(log::target::kUpdate, "self-update is not available in this build; offer v{} ignored",
              log::outside(offer.version));
    co_return;
  }
  void report_applied_update(const std::filesystem::path&, const std::string&, const std::string&,
                             const SignalSender&) override {}  // nothing can have been applied
};

class UnavailableManagers final : public ManagerAccess {
 public:
  std::shared_ptr<SessionManager> open_manager(AppHandle, std::shared_ptr<SignalingContext>, SignalSender) override {
    log::warn(log::target::kSessionManager, "viewer sessions are not available in this build");
    return nullptr;
  }
  // Never asked: no manager exists without an implementation.
  const SignalSender& signal_sender(const SessionManager&) override { return nothing_sent_; }
  std::vector<SessionSummary> status_sessions(SessionManager&) override { return {}; }
  void publish_status(SessionManager&) override {}
  boost::asio::awaitable<void> remember_operator_name(SessionManager&, const std::string&,
                                                      const std::string&) override {
    co_return;
  }
  boost::asio::awaitable<bool> hold_consent(SessionManager&, const std::string&, const std::string&) override {
    co_return false;
  }

 private:
  SignalSender nothing_sent_;
};

}  // namespace

std::shared_ptr<SessionServices> session_services(const AppHandle& app) {
  if (app.state) {
    if (auto cell = app.state->get<SessionServicesCell>(); cell && cell->impl) return cell->impl;
  }
  static auto fallback = std::make_shared<UnavailableSessions>();
  return fallback;
}

std::shared_ptr<UpdateServices> update_services(const AppHandle& app) {
  if (app.state) {
    if (auto cell = app.state->get<UpdateServicesCell>(); cell && cell->impl) return cell->impl;
  }
  static auto fallback = std::make_shared<UnavailableUpdates>();
  return fallback;
}

std::shared_ptr<ManagerAccess> manager_access(const AppHandle& app) {
  if (app.state) {
    if (auto cell = app.state->get<ManagerAccessCell>(); cell && cell->impl) return cell->impl;
  }
  static auto fallback = std::make_shared<UnavailableManagers>();
  return fallback;
}

bool register_session_services(const AppHandle& app, std::shared_ptr<SessionServices> services) {
  if (!app.state) return false;
  return app.state->manage(std::make_shared<SessionServicesCell>(SessionServicesCell{std::move(services)}));
}

bool register_update_services(const AppHandle& app, std::shared_ptr<UpdateServices> services) {
  if (!app.state) return false;
  return app.state->manage(std::make_shared<UpdateServicesCell>(UpdateServicesCell{std::move(services)}));
}

bool register_manager_access(const AppHandle& app, std::shared_ptr<ManagerAccess> access) {
  if (!app.state) return false;
  return app.state->manage(std::make_shared<ManagerAccessCell>(ManagerAccessCell{std::move(access)}));
}

std::shared_ptr<SessionManager> new_session_manager(AppHandle app, std::shared_ptr<SignalingContext> context,
                                                    SignalSender signal_tx) {
  auto access = manager_access(app);
  return access->open_manager(std::move(app), std::move(context), std::move(signal_tx));
}

}  // namespace quelbrin
