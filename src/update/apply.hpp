#pragma once
// apply_update: one offered release from the decision to apply it to the agent's exit.
// Gates first (not newer, too many failures, another apply running), then download,
// SHA-256 check, the apply script and the exit. Each step goes to the server as
// update_status and to the window as "agent-update".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/services.hpp"
#include "update/update_deps.hpp"

namespace quelbrin::update {

inline constexpr const char* kUpdateEvent = "agent-update";
inline constexpr const char* kWorkDirName = "quelbrin-update";
inline constexpr const char* kDownloadName = "quelbrin-agent-update";

// The process-wide flag that lets one apply run at a time.
bool update_in_progress();

// {"detail","phase","progress","version"} to the window; a delivery failure is ignored.
void emit_update_event(const AppHandle& app, std::string_view phase, std::uint32_t progress,
                       std::string_view version, std::string_view detail);

// On success this returns only after the app shell was asked to exit.
boost::asio::awaitable<void> apply_update(UpdateDeps& deps, UpdateRequest request, UpdateOffer offer);

}  // namespace quelbrin::update
