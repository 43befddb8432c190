#include "session/session_services.hpp"

#include "app/signaling_context.hpp"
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
  boost::asio::awaitable<void> end_all_sessions(std::shared_ptr<SessionManager> manager, bool send_hangup) override {
    co_await quelbrin::end_all_sessions(*manager, send_hangup);
  }
  boost::asio::awaitable<void> end_connection(std::shared_ptr<SessionManager> manager) override {
    co_await quelbrin::end_admissions(*manager);
    co_await quelbrin::end_all_sessions(*manager, false);
  }
  boost::asio::awaitable<Status> offer_screens(std::shared_ptr<SessionManager> manager,
                                               std::string viewer_id) override {
    co_return co_await quelbrin::offer_screens(manager, viewer_id);
  }
  void start_consent_timeout(std::shared_ptr<SessionManager> manager, std::string viewer_id) override {
    quelbrin::start_consent_timeout(manager, viewer_id);
  }
};

}  // namespace

std::shared_ptr<SessionServices> make_manager_session_services() { return std::make_shared<ManagerSessions>(); }

bool register_manager_session_services(const AppHandle& app) {
  return register_session_services(app, make_manager_session_services());
}

boost::asio::awaitable<bool> end_sessions_of_live_connection(const AppHandle& app, SignalingContext& context) {
  if (!context.manager_slot) co_return false;
  auto slot = co_await context.manager_slot->read();
  std::shared_ptr<SessionManager> manager = *slot;
  if (!manager) co_return false;
  std::shared_ptr<SessionServices> services = session_services(app);
  // Built outside the co_await: g++ 12 may destroy temporaries of that expression twice.
  auto ending = services->end_all_sessions(std::move(manager), true);
  co_await std::move(ending);
  co_return true;
}

}  // namespace quelbrin
