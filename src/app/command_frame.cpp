#include "app/command_frame.hpp"

#include "core/ui_command.hpp"

namespace quelbrin {

std::variant<CommandCall, CommandFrameError> read_command_frame(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return CommandFrameError{std::nullopt, "geçersiz JSON: " + parsed.error()};
  Json& msg = *parsed;
  if (!msg.is_object()) return CommandFrameError{std::nullopt, "ileti bir JSON nesnesi olmalı"};
  auto id_it = msg.find("id");
  if (id_it == msg.end() || !id_it->is_number_unsigned()) {
    return CommandFrameError{std::nullopt, "ileti kimliği (id) eksik ya da negatif olmayan bir tam sayı değil"};
  }
  CommandCall call;
  call.id = id_it->get<std::uint64_t>();
  auto cmd_it = msg.find("cmd");
  if (cmd_it == msg.end() || !cmd_it->is_string()) {
    return CommandFrameError{call.id, "komut adı (cmd) eksik ya da metin değil"};
  }
  call.cmd = cmd_it->get<std::string>();
  if (auto args_it = msg.find("args"); args_it != msg.end() && !args_it->is_null()) {
    if (!args_it->is_object()) {
      return CommandFrameError{call.id, invalid_args_text(call.cmd, "args", "bir JSON nesnesi olmalı")};
    }
    call.args = std::move(*args_it);
  }
  return call;
}

}  // namespace quelbrin
