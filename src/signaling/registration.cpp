#include "signaling/registration.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "app/signaling_context.hpp"
#include "app/status.hpp"
#include "platform/paths.hpp"
#include "session/session_manager.hpp"
#include "signaling/protocol.hpp"
#include "signaling/record_reader.hpp"
#include "signaling/update_triggers.hpp"
#include "util/log.hpp"

namespace quelbrin {

namespace {

struct ApplyResult {
  std::string version;
  bool ok = false;
  std::string error;
};

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

Result<ApplyResult> parse_apply_result(std::string_view text) {
  auto doc = records::parse_document(text);
  if (!doc) return std::move(doc).take_error();
  const Json& v = doc->root;
  ApplyResult r;
  auto take = [](auto& out, auto read) -> Status {
    if (!read) return std::move(read).take_error();
    out = std::move(*read);
    return {};
  };
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) return make_error(fmt::format("invalid length {}, expected 2 or 3 elements", v.size()));
    if (auto s = take(r.version, records::req_string(v[0])); !s) return std::move(s).take_error();
    if (auto s = take(r.ok, records::req_bool(v[1])); !s) return std::move(s).take_error();
    if (v.size() == 3)
      if (auto s = take(r.error, records::req_string(v[2])); !s) return std::move(s).take_error();
    return r;
  }
  if (!v.is_object()) return records::invalid_type(v, "struct ApplyResult");
  for (const char* key : {"version", "ok", "error"}) {
    if (doc->repeated_in(v, key)) return make_error(fmt::format("duplicate field `{}`", key));
  }
  if (!v.contains("version")) return make_error("missing field `version`");
  if (!v.contains("ok")) return make_error("missing field `ok`");
  if (auto s = take(r.version, records::req_string(v["version"])); !s) return std::move(s).take_error();
  if (auto s = take(r.ok, records::req_bool(v["ok"])); !s) return std::move(s).take_error();
  if (v.contains("error"))
    if (auto s = take(r.error, records::req_string(v["error"])); !s) return std::move(s).take_error();
  return r;
}

std::string_view strip_bom_and_trim(std::string_view s) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (s.substr(0, kBom.size()) == kBom) s.remove_prefix(kBom.size());
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::uint32_t read_update_failure_count(const std::filesystem::path& dir, std::string_view version) {
  auto text = read_text(dir / kUpdateFailuresFile);
  if (!text) return 0;
  auto parsed = json::parse_strict(*text);
  if (!parsed || json::get_string(*parsed, "version") != std::optional<std::string>(version)) return 0;
  return json::get_u32(*parsed, "count").value_or(0);
}

void report_pending_update_result(const std::filesystem::path& dir, std::string_view device_id,
                                  std::string_view own_version, const SignalSender& tx) {
  const auto path = dir / kUpdateResultFile;
  auto text = read_text(path);
  if (!text) {
    log::debug(log::target::kUpdate, "bekleyen güncelleme sonucu yok ({})", path.string());
    return;
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);  // consumed even when unreadable

  const std::string_view trimmed = strip_bom_and_trim(*text);
  auto result = parse_apply_result(trimmed);
  if (!result) {
    log::warn(log::target::kUpdate, "update-result.json okunamadı: {}", trimmed);
    return;
  }
  if (result->ok && result->version == own_version) {
    log::info(log::target::kUpdate, "güncelleme doğrulandı: v{}", result->version);
    std::filesystem::remove(dir / kUpdateFailuresFile, ec);
    update_status_message(tx, device_id, "done", 100, result->version, std::nullopt);
    return;
  }
  const std::string error = result->ok ? fmt::format("betik başarılı dedi ama sürüm hâlâ v{} (beklenen v{})",
                                                     own_version, result->version)
                                       : result->error;
  const std::uint32_t n = read_update_failure_count(dir, result->version) + 1;
  std::filesystem::create_directories(dir, ec);
  {
    Json record = Json::object();
    record["count"] = n;
    record["version"] = result->version;
    std::ofstream out(dir / kUpdateFailuresFile, std::ios::binary | std::ios::trunc);
    out << json::compact(record);
  }
  log::error(log::target::kUpdate, "güncelleme uygulanamadı ({}/{}): {}", n, kMaxUpdateAttempts, error);
  update_status_message(tx, device_id, "error", 0, result->version,
                        fmt::format("uygulanamadı ({}/{}): {} — ayrıntı: %ProgramData%\\Quelbrin\\update.log", n,
                                    kMaxUpdateAttempts, error));
}

boost::asio::awaitable<Status> handle_registered(const Json& message, AppHandle app,
                                                 std::shared_ptr<SignalingContext> context,
                                                 std::shared_ptr<SessionManager> manager, Clock& clock) {
  auto msg = signaling::read_registered(message);
  if (!msg) co_return make_error(fmt::format("registered: {}", msg.error()));

  const std::size_t server_count = msg->ice_servers ? msg->ice_servers->size() : 0;
  {
    auto ice = co_await context->ice_config->write();
    ice->servers = msg->ice_servers ? std::move(*msg->ice_servers) : std::vector<Json>{};
    ice->transport_policy = msg->ice_transport_policy;
    ice->received = true;
  }
  log::info(log::target::kSignaling, "kayıtlı: device={} ice_servers={} policy={}", context->device_id, server_count,
            signaling::debug_optional_text(msg->ice_transport_policy));

  publish_agent_status(*manager);
  (void)app.emit("signaling-registered", json::compact(message));

  report_pending_update_result(platform::program_data_dir(), context->device_id, context->version,
                               manager->signal_tx);

  post_register_update_check(app, *context, manager->signal_tx, clock);
  co_return Status{};
}

}  // namespace quelbrin
