#pragma once
// The agent status built from a session manager's cells. Never waits for a lock: a busy map
// or cell counts as empty.
#include <map>
#include <optional>
#include <string>

#include "core/status.hpp"
#include "session/session_manager.hpp"
#include "util/async.hpp"

namespace quelbrin {

// The word, detail and viewer list from a session manager's cells, taken without waiting.
StatusSessions collect_status_sessions(AsyncRwLock<std::map<std::string, std::string>>& operator_names,
                                       AsyncMutex<std::optional<PendingConsent>>& pending_consent);

// Rebuilds the status from the manager's cells and sends it.
void publish_agent_status(SessionManager& manager);

// The answer of the status command: what the windows were last told while that is about
// the connection itself (starting, connecting, registering, the wait to reconnect); else
// from the live manager when its slot can be read at once, else "online" once a
// registration was received, else "starting".
AgentStatus agent_status_on_request(const SignalingContext& context);

}  // namespace quelbrin
