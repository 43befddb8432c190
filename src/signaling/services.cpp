#include "signaling/services.hpp"

#include "app/signaling_context.hpp"
#include "session/session_manager.hpp"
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
  boost::asio::awaitable<void> end_all_sessions(std::shared_ptr<SessionManager>, bool) override { co_return; }
  boost::asio::awaitable<Status> offer_screens(std::shared_ptr<SessionManager>, std::string) override {
    co_return make_error("viewer sessions are not available in this build");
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

bool register_session_services(const AppHandle& app, std::shared_ptr<SessionServices> services) {
  if (!app.state) return false;
  return app.state->manage(std::make_shared<SessionServicesCell>(SessionServicesCell{std::move(services)}));
}

bool register_update_services(const AppHandle& app, std::shared_ptr<UpdateServices> services) {
  if (!app.state) return false;
  return app.state->manage(std::make_shared<UpdateServicesCell>(UpdateServicesCell{std::move(services)}));
}

std::shared_ptr<SessionManager> new_session_manager(AppHandle app, std::shared_ptr<SignalingContext> context,
                                                    SignalSender signal_tx) {
  auto backend = viewer_backend_for(app);
  return make_session_manager(std::move(app), std::move(context), std::move(signal_tx), std::move(backend));
}

}  // namespace quelbrin
