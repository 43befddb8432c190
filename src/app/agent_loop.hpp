#pragma once
// The desktop agent's one long-running task: chooses the signaling target once, registers
// the SignalingContext, starts the update schedule and keeps a signaling connection open,
// waiting 1, 2, 4, 8, 16, 30, 30 … s after each end.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/agent_services.hpp"
#include "core/app_handle.hpp"
#include "core/signaling_context.hpp"

namespace quelbrin {

// The fallback address when discovery fails and QUELBRIN_SERVER is not set.
std::string default_signaling_url();

// The first status, before any context exists: a JSON map, keys in byte order.
std::string first_agent_status_json(const std::string& device_id, const std::string& host_name);

// The "relay-picker" payload: {"preferredId":null,"relays":[…]}.
std::string relay_picker_payload(const std::vector<RelayStatus>& relays);

// The wait after `delay` s: doubled, never above 30.
std::uint64_t next_reconnect_delay(std::uint64_t delay);

// Chooses where every connection of this run goes. Never fails: every failure ends in the
// fallback target after the line "discovery başarısız: {}".
boost::asio::awaitable<SignalingTarget> choose_signaling_target(AppHandle app, std::filesystem::path config_dir,
                                                                std::shared_ptr<AgentServices> services);

// The release-check target of the live connection, without waiting for any lock.
UpdateTargetProvider make_update_target_provider(AppHandle app);

// Never completes.
boost::asio::awaitable<void> agent_loop(AppHandle app, std::string device_id, std::string host_name,
                                        std::filesystem::path config_dir, std::shared_ptr<AgentServices> services);

}  // namespace quelbrin
