#pragma once
// The window's command dispatcher: the 33 UI commands by exact name, each with its
// argument kinds and the registered state it needs. Synchronous commands answer before the
// handler returns; asynchronous ones run as their own task on the app's runtime.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/ui_command.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin {

// Puts text on the desktop clipboard; registered in the state registry by whoever owns the
// clipboard. Without one, copy_device_id rejects.
struct ClipboardWriter {
  std::function<Status(const std::string& text)> write_text;
};

enum class CommandKind { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandKind kind;
};

// Every command the window may call, in the table's order.
const std::array<CommandInfo, 33>& command_table();

// The page bridge's command handler over `app`: every call runs on the app's runtime, never
// on the caller's thread; a synchronous command that waits on the system (systemctl,
// pkexec, scrypt, files, the clipboard) on its blocking pool, every other one on its io
// threads. A call of one of the window's polls that comes while the same poll is being
// answered gets that answer. Without a runtime the call runs on the spot.
CommandHandler make_command_handler(AppHandle app);
bool invoke_handler(const AppHandle& app, const std::string& name, Json args, const CommandReply& reply);

// The texts of commands whose body comes with later work.
std::string not_available_text(std::string_view command);

namespace command_arg {
// Readers for one argument of `command` under `key`; failures are the shell's texts.
Result<std::string> text(const Json& args, std::string_view command, std::string_view key);
Result<std::optional<std::string>> optional_text(const Json& args, std::string_view command, std::string_view key);
Result<bool> boolean(const Json& args, std::string_view command, std::string_view key);
Result<std::uint32_t> u32(const Json& args, std::string_view command, std::string_view key);
Result<std::uint8_t> u8(const Json& args, std::string_view command, std::string_view key);
Result<std::int64_t> i64(const Json& args, std::string_view command, std::string_view key);
}  // namespace command_arg

}  // namespace quelbrin
