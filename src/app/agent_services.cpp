#include "app/agent_services.hpp"

#include "session/session_manager.hpp"
#include "util/log.hpp"

namespace quelbrin {

AgentServices AgentServices::defaults() {
  AgentServices s;
  s.load_preferred_relay = [](const std::filesystem::path& dir) { return quelbrin::load_preferred_relay(dir); };
  s.save_preferred_relay = [](const std::filesystem::path& dir, const PreferredRelay& r) {
    return quelbrin::save_preferred_relay(dir, r);
  };
  s.discover_relays = []() -> boost::asio::awaitable<Result<DiscoveredRelays>> {
    co_return make_error("relay discovery is not available in this build");
  };
  s.select_relay_by_id = [](std::string) -> boost::asio::awaitable<Result<SignalingTarget>> {
    co_return make_error("relay discovery is not available in this build");
  };
  s.run_signaling_session = [](AppHandle, std::shared_ptr<SignalingContext>) -> boost::asio::awaitable<std::string> {
    co_return "signaling: not available in this build";
  };
  s.run_update_schedule = [](AppHandle, std::string, std::string, UpdateTargetProvider) -> boost::asio::awaitable<void> {
    log::info(log::target::kUpdate, "self-update is not available in this build");
    co_return;
  };
  s.end_all_sessions = [](std::shared_ptr<SessionManager> manager, bool hangup) -> boost::asio::awaitable<void> {
    if (manager) co_await quelbrin::end_all_sessions(*manager, hangup);
  };
  return s;
}

}  // namespace quelbrin
