#pragma once
// One command call as the page sends it over the bridge: {"id": n, "cmd": name, "args": {...}}.
// A frame that is not one gets a rejection text, with the call's id once the id was read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.hpp"

namespace quelbrin {

struct CommandCall {
  std::uint64_t id = 0;
  std::string cmd;
  Json args = Json::object();  // absent and null arguments are the empty object
};

struct CommandFrameError {
  std::optional<std::uint64_t> id;
  std::string text;
};

std::variant<CommandCall, CommandFrameError> read_command_frame(std::string_view text);

}  // namespace quelbrin
