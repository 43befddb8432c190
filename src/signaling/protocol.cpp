#include "signaling/protocol.hpp"

#include <fmt/format.h>

#include "core/record_reader.hpp"
#include "core/signaling_context.hpp"

namespace quelbrin {
namespace signaling {

std::string register_frame(const SignalingContext& context) {
  Json m = Json::object();
  m["deviceId"] = context.device_id;
  m["hostname"] = context.hostname;
  m["platform"] = context.platform;
  m["type"] = "register";
  m["version"] = context.version;
  return json::compact(m);
}

Json accept_message(std::string_view viewer_id) {
  return Json{{"type", "accept"}, {"viewerId", viewer_id}};
}

Json reject_message(std::string_view viewer_id, std::string_view reason) {
  return Json{{"reason", reason}, {"type", "reject"}, {"viewerId", viewer_id}};
}

Json signal_message(std::string_view to, Json data) {
  Json m = Json::object();
  m["data"] = std::move(data);
  m["to"] = to;
  m["type"] = "signal";
  return m;
}

Json hangup_message(std::string_view to) { return Json{{"to", to}, {"type", "hangup"}}; }

Json chat_message(std::string_view text) { return Json{{"text", text}, {"type", "chat_message"}}; }

Json session_rating_message(std::int64_t session_id, std::int64_t rating, std::string_view comment) {
  return Json{{"comment", comment}, {"rating", rating}, {"sessionId", session_id}, {"type", "session_rating"}};
}

Json support_ticket_message(std::string_view subject, std::string_view description, std::string_view priority) {
  return Json{{"description", description}, {"priority", priority}, {"subject", subject}, {"type", "support_ticket"}};
}

Json update_status_json(std::string_view device_id, std::string_view phase, std::uint32_t progress,
                        std::string_view version, const std::optional<std::string>& error) {
  Json m = Json::object();
  m["deviceId"] = device_id;
  if (error) m["error"] = *error;
  m["phase"] = phase;
  m["progress"] = progress;
  m["type"] = "update_status";
  m["version"] = version;
  return m;
}

Result<Json> parse_frame(std::string_view text) {
  auto doc = records::parse_document(text);
  if (!doc) return std::move(doc).take_error();
  return std::move(doc->root);
}

std::string message_type(const Json& message) { return json::get_string(message, "type").value_or(""); }

std::optional<std::string> non_empty_text(const Json& message, std::string_view key) {
  auto s = json::get_string(message, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::optional<IncomingRequest> read_incoming(const Json& message) {
  auto viewer = non_empty_text(message, "viewerId");
  if (!viewer) return std::nullopt;
  IncomingRequest r;
  r.viewer_id = std::move(*viewer);
  r.operator_name = json::get_string(message, "operatorName").value_or("Destek");
  r.mode = json::get_string(message, "mode").value_or("ask");
  if (message.contains("passwordAttempt")) {
    r.attempt = json::get_string(message, "passwordAttempt").value_or("");
  } else {
    r.attempt = json::get_string(message, "password").value_or("");
  }
  return r;
}

Result<RegisteredMsg> read_registered(const Json& message) {
  RegisteredMsg out;
  if (!message.is_object()) return records::invalid_type(message, "struct RegisteredMsg");
  bool servers_seen = false;
  bool policy_seen = false;
  // In key order, as the fields are met; the first broken rule is the error.
  for (auto it = message.begin(); it != message.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "iceServers" || key == "ice_servers") {
      if (servers_seen) return make_error("duplicate field `iceServers`");
      servers_seen = true;
      if (v.is_null()) continue;
      if (!v.is_array()) return records::invalid_type(v, "a sequence");
      out.ice_servers = std::vector<Json>(v.begin(), v.end());
    } else if (key == "iceTransportPolicy" || key == "ice_transport_policy") {
      if (policy_seen) return make_error("duplicate field `iceTransportPolicy`");
      policy_seen = true;
      if (v.is_null()) continue;
      if (!v.is_string()) return records::invalid_type(v, "a string");
      out.ice_transport_policy = v.get<std::string>();
    }
  }
  return out;
}

bool valid_release_version(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                    c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (unsigned char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

void send_accept(const SignalSender& tx, std::string_view viewer_id) { tx.send(accept_message(viewer_id)); }

void send_reject(const SignalSender& tx, std::string_view viewer_id, std::string_view reason) {
  tx.send(reject_message(viewer_id, reason));
}

void send_signal_to_viewer(const SignalSender& tx, std::string_view viewer_id, Json data) {
  tx.send(signal_message(viewer_id, std::move(data)));
}

}  // namespace signaling

void update_status_message(const SignalSender& tx, std::string_view device_id, std::string_view phase,
                           std::uint32_t progress, std::string_view version, const std::optional<std::string>& error) {
  tx.send(signaling::update_status_json(device_id, phase, progress, version, error));
}

}  // namespace quelbrin
