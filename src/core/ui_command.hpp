#pragma once
// One UI command call from the window's page, as the page bridge hands it to the command
// handler: a name, a JSON object of arguments and a one-time reply.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace quelbrin {

// Answers one call exactly once, from any thread. Copies share the call; the first answer
// wins and later ones are ignored. When the last copy goes away unanswered the call is
// rejected with kUnansweredText, so the page's promise never hangs.
class CommandReply {
 public:
  // Receives the outcome: ok with the result as JSON text, or not ok with the error text.
  using Sink = std::function<void(bool ok, std::string text)>;

  explicit CommandReply(Sink sink);
  CommandReply() = default;  // answers nothing (a call nobody listens to)

  // True when this answer was the one that counted.
  bool resolve(const Json& result) const;
  bool resolve(const OrderedJson& result) const;
  // `result_json`: one serialised JSON value (a record in its declared key order, say);
  // anything else rejects the call with kBadResultText.
  bool resolve_serialized(std::string result_json) const;
  bool reject(std::string error_text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The command handler of the shell: false when `name` is not one of its commands, in which
// case the bridge rejects the call with unknown_command_text. The handler must not block:
// it answers on the spot or later through `reply`.
using CommandHandler = std::function<bool(const std::string& name, Json args, CommandReply reply)>;

inline constexpr std::string_view kUnansweredText = "komut yanıt vermeden sonlandı";
inline constexpr std::string_view kBadResultText = "komutun sonucu geçerli JSON değil";

// The shell's own rejection texts; each names the command and the key or parameter.
std::string unknown_command_text(std::string_view command);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail);
std::string missing_state_text(std::string_view command, std::string_view parameter);

}  // namespace quelbrin
