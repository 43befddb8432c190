#pragma once
// The session manager of one signaling connection: what the agent core reads of it. The
// record is published in the SignalingContext's manager slot while its connection is up.
// Every map and cell has its own async lock; readers that must not wait only try them.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "signaling/signal_sender.hpp"
#include "util/async.hpp"
#include "webrtc/webrtc_session.hpp"

namespace quelbrin {

struct SignalingContext;

// One live viewer session; the session itself sits behind the async mutex.
using SessionHandle = std::shared_ptr<AsyncMutex<WebRtcSession>>;
using SessionMap = std::map<std::string, SessionHandle>;

// A connection request that waits for the local user's answer.
struct PendingConsent {
  std::string viewer_id;
};

struct SessionManager {
  AppHandle app;
  std::shared_ptr<SignalingContext> context;
  SignalSender signal_tx;
  // viewerId -> session
  AsyncRwLock<SessionMap> sessions;
  // viewerId -> operator name
  AsyncRwLock<std::map<std::string, std::string>> operator_names;
  AsyncMutex<std::optional<PendingConsent>> pending_consent;
};

}  // namespace quelbrin
