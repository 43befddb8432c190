#pragma once
// The periodic release check: 45 s after the start, then 6 hours after each cycle has
// ended, skipping a cycle while no signaling connection is live.
#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/agent_services.hpp"
#include "core/app_handle.hpp"
#include "util/clock.hpp"

namespace quelbrin::update {

inline constexpr std::chrono::seconds kFirstCheckDelay{45};
inline constexpr std::chrono::hours kCheckPeriod{6};

// Never ends; each check goes through the registered update services.
boost::asio::awaitable<void> run_update_schedule(Clock& clock, AppHandle app, std::string device_id,
                                                 std::string own_version, UpdateTargetProvider target);

}  // namespace quelbrin::update
