#pragma once
// Reading the arguments of one window command. A missing key or a value of the wrong kind
// rejects the call with the shell's standard texts before the command's body runs.
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin::command_args {

std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why);

// The string under `key` of the call's argument object.
Result<std::string> required_string(const Json& args, std::string_view command, std::string_view key);

}  // namespace quelbrin::command_args
