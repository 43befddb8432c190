#include "core/command_args.hpp"

#include <fmt/format.h>

namespace quelbrin::command_args {

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

Result<std::string> required_string(const Json& args, std::string_view command, std::string_view key) {
  if (!args.is_object()) return make_error(invalid_args_text(command, key, "the arguments are not an object"));
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return make_error(missing_key_text(command, key));
  if (!it->is_string()) {
    return make_error(invalid_args_text(command, key, fmt::format("expected a string, found {}", it->type_name())));
  }
  return it->get<std::string>();
}

}  // namespace quelbrin::command_args
