// A command frame from the window's page over the bridge: the frame reader, then every
// argument reader the commands use on every key the call's arguments hold.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/command_args.hpp"
#include "app/command_frame.hpp"
#include "session/ui_commands.hpp"
#include "settings/stream_prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quelbrin;
  auto frame = read_command_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto* call = std::get_if<CommandCall>(&frame);
  if (!call) return 0;
  const Json& args = call->args;
  int keys = 0;
  for (const auto& [key, value] : args.items()) {
    if (++keys > 16) break;
    (void)command_arg::text(args, call->cmd, key);
    (void)command_arg::optional_text(args, call->cmd, key);
    (void)command_arg::boolean(args, call->cmd, key);
    (void)command_arg::u32(args, call->cmd, key);
    (void)command_arg::u8(args, call->cmd, key);
    (void)command_arg::i64(args, call->cmd, key);
    (void)command_args::required_string(args, call->cmd, key);
  }
  // A key that is not there, as most calls will have.
  (void)command_arg::u32(args, call->cmd, "fps");
  // Without a settings folder the preference is kept in memory only.
  if (call->cmd == "set_encoder_pref") (void)set_encoder_pref(args);
  return 0;
}
