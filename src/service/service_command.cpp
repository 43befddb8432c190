#include "service/service_command.hpp"

#include <limits>

#include <fmt/format.h>

#include "service/secure_worker.hpp"
#include "util/env.hpp"

namespace quelbrin::service {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<ServiceCommand> parse_service_command(std::string_view raw) {
  std::string_view line = raw.substr(0, raw.find('\n'));
  if (!env::is_valid_utf8(line)) return make_error("empty");
  line = trim(line);
  while (line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
  line = trim(line);
  if (line.empty()) return make_error("empty");

  // A key given twice counts with its last value, as any plain JSON reader would take it.
  json::RepeatedKeys repeated;
  auto parsed = json::parse_keeping_last(line, repeated);
  if (!parsed) return make_error("bad-json");
  const Json& v = *parsed;
  if (!v.is_object()) return make_error("unknown-cmd");
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) return make_error("unknown-cmd");
  const std::string& word = cmd->get_ref<const std::string&>();
  ServiceCommand c;
  if (word == "status") {
    c.name = CommandName::Status;
  } else if (word == "send_sas") {
    c.name = CommandName::SendSas;
  } else if (word == "start_server") {
    c.name = CommandName::StartServer;
  } else if (word == "secure_capture") {
    c.name = CommandName::SecureCapture;
  } else if (word == "stop_server") {
    c.name = CommandName::StopServer;
  } else if (word == "stop_worker") {
    c.name = CommandName::StopWorker;
  } else {
    return make_error("unknown-cmd");
  }
  auto fps = v.find("fps");
  c.fps = worker_fps_of(fps == v.end() ? nullptr : &*fps);
  return c;
}

std::uint32_t worker_fps_of(const Json* fps) {
  std::uint64_t n = kDefaultWorkerFps;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (fps != nullptr && fps->is_number_unsigned() && fps->get<std::uint64_t>() <= kMax) {
    n = fps->get<std::uint64_t>();
  } else if (fps != nullptr && fps->is_string()) {
    n = service::parse_unsigned(fps->get_ref<const std::string&>(), kMax).value_or(kDefaultWorkerFps);
  }
  return static_cast<std::uint32_t>(n < kDefaultWorkerFps ? kDefaultWorkerFps : n);
}

std::string escape_json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Any other control character would make the reply line unreadable as JSON.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string ok_reply() { return R"({"ok":true})"; }

std::string status_reply(bool server_alive, std::uint32_t pid, bool wanted) {
  return fmt::format(R"({{"ok":true,"server_alive":{},"pid":{},"wanted":{}}})", server_alive, pid, wanted);
}

std::string error_reply(std::string_view text) {
  return fmt::format(R"({{"ok":false,"error":"{}"}})", escape_json_text(text));
}

}  // namespace quelbrin::service
