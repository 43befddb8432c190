#pragma once
// The session manager as the signaling connection reaches it.
#include <memory>

#include "core/app_handle.hpp"
#include "core/services.hpp"

namespace quelbrin {

std::shared_ptr<SessionServices> make_manager_session_services();
// Opens managers with the backend `viewer_backend_for` finds.
std::shared_ptr<ManagerAccess> make_manager_access();

// Registers the session manager's services and its access in the app state (false when
// some are already).
bool register_manager_session_services(const AppHandle& app);

}  // namespace quelbrin
