#pragma once
// The signaling protocol: one JSON object per text frame, both ways. The agent builds its
// messages as `Json` maps (keys in ascending byte order, compact text on the wire) and
// reads the server's leniently: unknown keys are ignored, a key of the wrong kind counts
// as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/signal_sender.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin {

struct SignalingContext;

namespace signaling {

// ---- agent -> server --------------------------------------------------------------------

// The first frame of every connection, as compact text.
std::string register_frame(const SignalingContext& context);

Json accept_message(std::string_view viewer_id);
Json reject_message(std::string_view viewer_id, std::string_view reason);
Json signal_message(std::string_view to, Json data);
Json hangup_message(std::string_view to);
Json chat_message(std::string_view text);
Json session_rating_message(std::int64_t session_id, std::int64_t rating, std::string_view comment);
Json support_ticket_message(std::string_view subject, std::string_view description, std::string_view priority);
// "error" only when an error text is given; never null.
Json update_status_json(std::string_view device_id, std::string_view phase, std::uint32_t progress,
                        std::string_view version, const std::optional<std::string>& error);

namespace reject_reason {
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kNoPassword = "no_password";
inline constexpr const char* kBadPassword = "bad_password";
inline constexpr const char* kUserDenied = "user_denied";
inline constexpr const char* kTimeout = "timeout";
}  // namespace reject_reason

// ---- server -> agent --------------------------------------------------------------------

// One JSON value and white space only after it, at most 128 levels deep; a key given
// twice keeps its last value.
Result<Json> parse_frame(std::string_view text);

// The string "type" of an object; the empty text for anything else.
std::string message_type(const Json& message);

// A non-empty string under `key`, else nothing.
std::optional<std::string> non_empty_text(const Json& message, std::string_view key);

struct IncomingRequest {
  std::string viewer_id;
  std::string operator_name;  // "Destek" unless a string was given (the empty one kept)
  std::string mode;           // "ask" unless a string was given
  std::string attempt;        // passwordAttempt when present at all, else password
};
// Nothing when viewerId is not a non-empty string.
std::optional<IncomingRequest> read_incoming(const Json& message);

// The fields of `registered` that the agent reads. Null counts as absent.
struct RegisteredMsg {
  std::optional<std::vector<Json>> ice_servers;
  std::optional<std::string> ice_transport_policy;
};
// Both spellings of a field given at once, or a value of the wrong kind, is an error.
Result<RegisteredMsg> read_registered(const Json& message);

// A release version as the agent takes it from the server (an `update` message, a release
// answer): 1 to 64 ASCII letters, digits, ".", "+" and "-". The version reaches the apply
// script, the result files and the window, so nothing else is let through.
bool valid_release_version(std::string_view version);

// How a text is shown in the registration log line: None or Some("...") with escapes.
std::string debug_optional_text(const std::optional<std::string>& text);

// Sends never wait; on a closed queue the message is dropped.
void send_accept(const SignalSender& tx, std::string_view viewer_id);
void send_reject(const SignalSender& tx, std::string_view viewer_id, std::string_view reason);
void send_signal_to_viewer(const SignalSender& tx, std::string_view viewer_id, Json data);

}  // namespace signaling

// Queues {"type":"update_status",...}; dropped on a closed queue.
void update_status_message(const SignalSender& tx, std::string_view device_id, std::string_view phase,
                           std::uint32_t progress, std::string_view version, const std::optional<std::string>& error);

}  // namespace quelbrin
