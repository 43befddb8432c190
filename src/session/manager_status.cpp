#include "session/manager_status.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/signaling_context.hpp"
#include "session/session_manager.hpp"

namespace quelbrin {

StatusSessions collect_status_sessions(AsyncRwLock<std::map<std::string, std::string>>& operator_names,
                                       AsyncMutex<std::optional<PendingConsent>>& pending_consent) {
  {
    auto names = operator_names.try_read();
    if (names && !(*names)->empty()) {
      std::vector<SessionSummary> list;
      for (const auto& entry : **names) list.push_back({entry.first, entry.second});
      const std::uint64_t count = list.size();
      return session_status(count, std::move(list));
    }
  }
  bool pending = false;
  if (auto consent = pending_consent.try_lock()) pending = (*consent)->has_value();
  if (pending) return {connection_word::kIncoming, status_detail::kIncoming, {}};
  return {connection_word::kOnline, status_detail::kOnline, {}};
}

void publish_agent_status(SessionManager& manager) {
  if (!manager.context) return;
  auto collected = collect_status_sessions(manager.operator_names, manager.pending_consent);
  auto status =
      build_agent_status(*manager.context, collected.connection, collected.detail, std::move(collected.sessions));
  (void)emit_agent_status_event(manager.app, status);
}

namespace {

// The connection word and detail the windows were last sent, when that word is about the
// connection itself rather than about the sessions: the run loop's words (its wait before a
// reconnect among them) and the registration's, which no manager's cells could tell.
std::optional<std::pair<std::string, std::string>> shown_connection_status(const SignalingContext& context) {
  if (!context.shown) return std::nullopt;
  std::lock_guard lk(context.shown->mu);
  const std::string& word = context.shown->connection;
  if (word == connection_word::kStarting || word == connection_word::kConnecting ||
      word == connection_word::kRegistering || word == connection_word::kReconnecting) {
    return std::make_pair(word, context.shown->detail);
  }
  return std::nullopt;
}

}  // namespace

AgentStatus agent_status_on_request(const SignalingContext& context) {
  if (auto shown = shown_connection_status(context)) return build_agent_status(context, shown->first, shown->second, {});
  std::shared_ptr<SessionManager> manager;
  if (context.manager_slot) {
    if (auto slot = context.manager_slot->try_read()) manager = **slot;
  }
  // The slot's lock is released before the manager's own cells are tried.
  if (manager) {
    auto collected = collect_status_sessions(manager->operator_names, manager->pending_consent);
    return build_agent_status(context, collected.connection, collected.detail, std::move(collected.sessions));
  }
  bool registered = false;
  if (context.ice_config) {
    if (auto ice = context.ice_config->try_read()) registered = (*ice)->received;
  }
  if (registered) return build_agent_status(context, connection_word::kOnline, status_detail::kOnline, {});
  return build_agent_status(context, connection_word::kStarting, status_detail::kStarting, {});
}

}  // namespace quelbrin
