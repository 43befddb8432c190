#pragma once
// Self-update as the signaling layer and the agent loop reach it.
#include <memory>

#include "core/app_handle.hpp"
#include "core/services.hpp"
#include "update/update_deps.hpp"

namespace quelbrin::update {

std::shared_ptr<UpdateServices> make_update_services(UpdateDeps deps);

// Registers this machine's self-update (false when one is registered already).
bool register_self_update(const AppHandle& app);

}  // namespace quelbrin::update
