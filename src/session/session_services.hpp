#pragma once
// The session manager as the signaling connection reaches it.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/services.hpp"

namespace quelbrin {

struct SignalingContext;

std::shared_ptr<SessionServices> make_manager_session_services();
// Opens managers with the backend `viewer_backend_for` finds.
std::shared_ptr<ManagerAccess> make_manager_access();

// Registers the session manager's services and its access in the app state (false when
// some are already).
bool register_manager_session_services(const AppHandle& app);

// The window's end of every session (the tray item and the UI command): the sessions of
// the connection that is up end, each after a hangup to its viewer, through the same
// registered `end_all_sessions` that the connection's own end runs. The slot's read lock
// is held for the whole end, so the connection cannot drop its manager under it. False
// when no connection is up.
boost::asio::awaitable<bool> end_sessions_of_live_connection(const AppHandle& app, SignalingContext& context);

}  // namespace quelbrin
