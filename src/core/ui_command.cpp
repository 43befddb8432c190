#include "core/ui_command.hpp"

#include <fmt/format.h>

#include "util/env.hpp"

namespace quelbrin {

struct CommandReply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!answered.exchange(true) && sink) sink(false, std::string(kUnansweredText));
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool answer(bool ok, std::string text) {
    if (answered.exchange(true)) return false;
    if (sink) sink(ok, std::move(text));
    return true;
  }

  Sink sink;
  std::atomic<bool> answered{false};
};

CommandReply::CommandReply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool CommandReply::resolve(const Json& result) const { return resolve_serialized(json::compact(result)); }
bool CommandReply::resolve(const OrderedJson& result) const { return resolve_serialized(json::compact(result)); }
bool CommandReply::resolve_serialized(std::string result_json) const {
  if (!state_) return false;
  // The page must be able to read what it gets: a broken result becomes a rejection.
  if (!env::is_valid_utf8(result_json) || !Json::accept(result_json)) {
    return state_->answer(false, std::string(kBadResultText));
  }
  return state_->answer(true, std::move(result_json));
}
bool CommandReply::reject(std::string error_text) const { return state_ && state_->answer(false, std::move(error_text)); }
bool CommandReply::answered() const { return !state_ || state_->answered.load(); }

std::string unknown_command_text(std::string_view command) { return fmt::format("bilinmeyen komut: {}", command); }
std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("{} komutu için gerekli \"{}\" anahtarı eksik", command, key);
}
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("{} komutu için \"{}\" geçersiz: {}", command, key, detail);
}
std::string missing_state_text(std::string_view command, std::string_view parameter) {
  return fmt::format("{} komutu için \"{}\" durumu henüz kayıtlı değil", command, parameter);
}

}  // namespace quelbrin
