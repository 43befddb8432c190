#pragma once
// The service command pipe's request and reply lines.
//
// Request (`ServiceCommand`): one UTF-8 line holding one JSON object {"cmd": ..., "fps": ...};
// a byte-order mark and white space around it are ignored. Reply (`ServiceReply`): one line
// of compact JSON with its keys in a fixed order, then a line feed.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin::service {

inline constexpr std::uint32_t kDefaultWorkerFps = 40;

enum class CommandName { Status, SendSas, StartServer, SecureCapture, StopServer, StopWorker };

struct ServiceCommand {
  CommandName name = CommandName::Status;
  std::uint32_t fps = kDefaultWorkerFps;  // for the start commands
};

// The request from the bytes read (up to the first line feed, or all when there was none).
// Failures are the reply's error words: "empty", "bad-json", "unknown-cmd".
Result<ServiceCommand> parse_service_command(std::string_view raw);

// Absent, negative, fractional or not a number or decimal text → 40; below 40 → 40.
std::uint32_t worker_fps_of(const Json* fps);

// Fits a text between JSON quotes: \ and " escaped, CR and LF each become a blank, other
// control characters become \u escapes.
std::string escape_json_text(std::string_view text);

std::string ok_reply();
std::string status_reply(bool server_alive, std::uint32_t pid, bool wanted);
std::string error_reply(std::string_view text);

}  // namespace quelbrin::service
