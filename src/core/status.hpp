#pragma once
// The agent's state as the window shows it: one AgentStatus record, sent as the UI event
// "agent-status" and returned by the status command. Building a status never waits for a
// lock: a busy map or cell counts as empty.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/signaling_context.hpp"
#include "util/json.hpp"

namespace quelbrin {

namespace connection_word {
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kRegistering = "registering";
inline constexpr const char* kOnline = "online";
inline constexpr const char* kIncoming = "incoming";
inline constexpr const char* kSession = "session";
inline constexpr const char* kReconnecting = "reconnecting";
}  // namespace connection_word

namespace status_detail {
inline constexpr const char* kRelaySearch = "Relay aranıyor…";
inline constexpr const char* kSignalingStarting = "Signaling başlatılıyor…";
inline constexpr const char* kStarting = "Başlatılıyor…";
inline constexpr const char* kConnecting = "Sunucuya bağlanılıyor…";
inline constexpr const char* kRegistering = "Kayıt gönderildi…";
inline constexpr const char* kOnline = "Çevrimiçi — bağlantı bekleniyor";
inline constexpr const char* kIncoming = "Bağlantı isteği — onay bekleniyor";
}  // namespace status_detail

inline constexpr const char* kAgentStatusEvent = "agent-status";

struct SessionSummary {
  std::string viewer_id;
  std::string operator_name;
  bool operator==(const SessionSummary&) const = default;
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

struct StatusSessions {
  std::string connection;
  std::string detail;
  std::vector<SessionSummary> sessions;
};

// "1 aktif oturum — Ali" / "2 aktif oturum — Ali, Destek": the number of sessions, then
// the names joined.
std::string session_detail(std::uint64_t count, const std::vector<std::string>& operator_names);
std::string session_detail(const std::vector<std::string>& operator_names);
// "4 sn sonra yeniden… (bağlantı kapandı)"
std::string reconnecting_detail(std::uint64_t delay_seconds, std::string_view error);

// The one builder of the session part of a status: "online" and its detail without a
// session, else "session" and `session_detail` of `count` and the listed names.
StatusSessions session_status(std::uint64_t count, std::vector<SessionSummary> sessions);

AgentStatus build_agent_status(const SignalingContext& context, std::string_view connection, std::string_view detail,
                               std::vector<SessionSummary> sessions);

// Compact, keys in the record's declared order, relayHost null when absent.
OrderedJson agent_status_json(const AgentStatus& status);
std::string serialize_agent_status(const AgentStatus& status);
std::string serialize_status_sessions(const std::vector<SessionSummary>& sessions);

// The run loop's first status, sent before any context exists; built as a map, so its keys
// are in byte order.
Json first_agent_status(std::string_view device_id, std::string_view hostname);

// Sends the record as "agent-status" to every window; callers may ignore the result.
Status emit_agent_status_event(const AppHandle& app, const AgentStatus& status);

}  // namespace quelbrin
