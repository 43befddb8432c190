#include "app/status.hpp"

#include "util/json.hpp"

namespace quelbrin {

AgentStatus build_agent_status(const SignalingContext& ctx, std::string connection, std::string detail,
                               std::vector<SessionSummary> sessions) {
  return AgentStatus{ctx.device_id, ctx.target.url, std::move(connection), std::move(detail), ctx.hostname,
                     ctx.platform,  ctx.version,    ctx.target.relay_host, std::move(sessions)};
}

std::string serialize_agent_status(const AgentStatus& s) {
  OrderedJson sessions = OrderedJson::array();
  for (const auto& e : s.sessions) {
    OrderedJson o;
    o["viewerId"] = e.viewer_id;
    o["operatorName"] = e.operator_name;
    sessions.push_back(std::move(o));
  }
  OrderedJson o;
  o["deviceId"] = s.device_id;
  o["signalingUrl"] = s.signaling_url;
  o["connection"] = s.connection;
  o["detail"] = s.detail;
  o["hostname"] = s.hostname;
  o["platform"] = s.platform;
  o["version"] = s.version;
  o["relayHost"] = s.relay_host ? OrderedJson(*s.relay_host) : OrderedJson(nullptr);
  o["sessions"] = std::move(sessions);
  return json::compact(o);
}

Status emit_agent_status_event(const AppHandle& app, const AgentStatus& status) {
  return app.emit("agent-status", serialize_agent_status(status));
}

}  // namespace quelbrin
