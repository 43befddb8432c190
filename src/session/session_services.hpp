#pragma once
// The session manager as the signaling connection reaches it.
#include <memory>

#include "app/app_handle.hpp"
#include "signaling/services.hpp"

namespace quelbrin {

std::shared_ptr<SessionServices> make_manager_session_services();

// Registers the session manager's services in the app state (false when some are already).
bool register_manager_session_services(const AppHandle& app);

}  // namespace quelbrin
