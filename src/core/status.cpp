#include "core/status.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/version.hpp"
#include "platform/system.hpp"

namespace quelbrin {

std::string session_detail(std::uint64_t count, const std::vector<std::string>& operator_names) {
  return fmt::format("{} aktif oturum — {}", count, fmt::join(operator_names, ", "));
}

std::string session_detail(const std::vector<std::string>& operator_names) {
  return session_detail(operator_names.size(), operator_names);
}

StatusSessions session_status(std::uint64_t count, std::vector<SessionSummary> sessions) {
  if (count == 0) return {connection_word::kOnline, status_detail::kOnline, std::move(sessions)};
  std::vector<std::string> names;
  names.reserve(sessions.size());
  for (const auto& s : sessions) names.push_back(s.operator_name);
  return {connection_word::kSession, session_detail(count, names), std::move(sessions)};
}

std::string reconnecting_detail(std::uint64_t delay_seconds, std::string_view error) {
  return fmt::format("{} sn sonra yeniden… ({})", delay_seconds, error);
}

AgentStatus build_agent_status(const SignalingContext& context, std::string_view connection, std::string_view detail,
                               std::vector<SessionSummary> sessions) {
  AgentStatus s;
  s.device_id = context.device_id;
  s.signaling_url = context.target.url;
  s.connection = std::string(connection);
  s.detail = std::string(detail);
  s.hostname = context.hostname;
  s.platform = context.platform;
  s.version = context.version;
  s.relay_host = context.target.relay_host;
  s.sessions = std::move(sessions);
  return s;
}

namespace {

OrderedJson sessions_json(const std::vector<SessionSummary>& sessions) {
  OrderedJson list = OrderedJson::array();
  for (const auto& s : sessions) {
    OrderedJson item = OrderedJson::object();
    item["viewerId"] = s.viewer_id;
    item["operatorName"] = s.operator_name;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

OrderedJson agent_status_json(const AgentStatus& status) {
  OrderedJson j = OrderedJson::object();
  j["deviceId"] = status.device_id;
  j["signalingUrl"] = status.signaling_url;
  j["connection"] = status.connection;
  j["detail"] = status.detail;
  j["hostname"] = status.hostname;
  j["platform"] = status.platform;
  j["version"] = status.version;
  j["relayHost"] = status.relay_host ? OrderedJson(*status.relay_host) : OrderedJson(nullptr);
  j["sessions"] = sessions_json(status.sessions);
  return j;
}

std::string serialize_agent_status(const AgentStatus& status) { return json::compact(agent_status_json(status)); }

std::string serialize_status_sessions(const std::vector<SessionSummary>& sessions) {
  return json::compact(sessions_json(sessions));
}

Json first_agent_status(std::string_view device_id, std::string_view hostname) {
  Json j = Json::object();
  j["deviceId"] = device_id;
  j["signalingUrl"] = "";
  j["connection"] = connection_word::kStarting;
  j["detail"] = status_detail::kRelaySearch;
  j["hostname"] = hostname;
  j["platform"] = platform::kPlatformWord;
  j["version"] = kVersion;
  j["relayHost"] = nullptr;
  j["sessions"] = Json::array();
  return j;
}

Status emit_agent_status_event(const AppHandle& app, const AgentStatus& status) {
  if (auto context = signaling_context_lookup(app)) {
    std::lock_guard lk(context->shown->mu);
    context->shown->connection = status.connection;
    context->shown->detail = status.detail;
  }
  return app.emit(kAgentStatusEvent, serialize_agent_status(status));
}

}  // namespace quelbrin
