#pragma once
// The agent's state for the window, sent as "agent-status".
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/signaling_context.hpp"

namespace quelbrin {

struct SessionSummary {
  std::string viewer_id;
  std::string operator_name;
};

struct AgentStatus {
  std::string device_id;
  std::string signaling_url;
  std::string connection;
  std::string detail;
  std::string hostname;
  std::string platform;
  std::string version;
  std::optional<std::string> relay_host;
  std::vector<SessionSummary> sessions;
};

AgentStatus build_agent_status(const SignalingContext& ctx, std::string connection, std::string detail,
                               std::vector<SessionSummary> sessions);
std::string serialize_agent_status(const AgentStatus& status);
Status emit_agent_status_event(const AppHandle& app, const AgentStatus& status);

}  // namespace quelbrin
