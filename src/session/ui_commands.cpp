#include "session/ui_commands.hpp"

#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/agent_services.hpp"
#include "core/app_state.hpp"
#include "core/relay_records.hpp"
#include "core/signaling_context.hpp"
#include "core/status.hpp"
#include "core/version.hpp"
#include "session/chat_commands.hpp"
#include "session/manager_status.hpp"
#include "session/send_file_command.hpp"
#include "session/session_manager.hpp"
#include "session/session_services.hpp"
#include "session/startup_commands.hpp"
#include "session/stream_commands.hpp"
#include "settings/password.hpp"
#include "core/whole_file.hpp"
#include "settings/stream_prefs.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "util/runtime.hpp"

namespace quelbrin {

namespace command_arg {

namespace {

// The value under `key`, the missing-key text when the key is absent, or the invalid-args
// text when the arguments are not an object.
Result<const Json*> find(const Json& args, std::string_view command, std::string_view key) {
  if (!args.is_object()) return make_error(invalid_args_text(command, key, "the arguments are not an object"));
  auto it = args.find(std::string(key));
  if (it == args.end()) return make_error(missing_key_text(command, key));
  return &*it;
}

Error wrong_kind(std::string_view command, std::string_view key, std::string_view expected, const Json& v) {
  return make_error(invalid_args_text(command, key, fmt::format("expected {}, found {}", expected, v.dump())));
}

template <class T>
Result<T> unsigned_in_range(const Json& args, std::string_view command, std::string_view key, const char* what) {
  auto v = find(args, command, key);
  if (!v) return std::move(v).take_error();
  const Json& j = **v;
  // Parsed text gives non-negative integers the unsigned kind; arguments built in code may
  // carry them as signed integers, which are just as valid.
  const bool negative = !j.is_number_unsigned() && j.is_number_integer() && j.get<std::int64_t>() < 0;
  if (!j.is_number_integer() || negative || j.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    return wrong_kind(command, key, what, j);
  }
  return static_cast<T>(j.get<std::uint64_t>());
}

}  // namespace

Result<std::string> text(const Json& args, std::string_view command, std::string_view key) {
  auto v = find(args, command, key);
  if (!v) return std::move(v).take_error();
  if (!(*v)->is_string()) return wrong_kind(command, key, "a string", **v);
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Json& args, std::string_view command, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it == args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return wrong_kind(command, key, "a string or null", *it);
    return std::optional<std::string>(it->get<std::string>());
  }
  return std::optional<std::string>{};
}

Result<bool> boolean(const Json& args, std::string_view command, std::string_view key) {
  auto v = find(args, command, key);
  if (!v) return std::move(v).take_error();
  if (!(*v)->is_boolean()) return wrong_kind(command, key, "a boolean", **v);
  return (*v)->get<bool>();
}

Result<std::uint32_t> u32(const Json& args, std::string_view command, std::string_view key) {
  return unsigned_in_range<std::uint32_t>(args, command, key, "an integer from 0 to 4294967295");
}

Result<std::uint8_t> u8(const Json& args, std::string_view command, std::string_view key) {
  return unsigned_in_range<std::uint8_t>(args, command, key, "an integer from 0 to 255");
}

Result<std::int64_t> i64(const Json& args, std::string_view command, std::string_view key) {
  auto v = find(args, command, key);
  if (!v) return std::move(v).take_error();
  const Json& j = **v;
  if (j.is_number_unsigned()) {
    if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return wrong_kind(command, key, "a signed 64-bit integer", j);
    }
    return static_cast<std::int64_t>(j.get<std::uint64_t>());
  }
  if (!j.is_number_integer()) return wrong_kind(command, key, "a signed 64-bit integer", j);
  return j.get<std::int64_t>();
}

}  // namespace command_arg

namespace {

constexpr const char* kNoSignaling = "signaling bağlantısı hazır değil";

using Reply = CommandReply;
using SyncBody = void (*)(const AppHandle&, const Json&, const Reply&);
using AsyncBody = boost::asio::awaitable<void> (*)(AppHandle, Json, Reply);

// ---- state lookups ----------------------------------------------------------------------

std::shared_ptr<AppState> paths_of(const AppHandle& app, std::string_view command, const Reply& reply) {
  auto s = app.state ? app.state->get<AppState>() : nullptr;
  if (!s) reply.reject(missing_state_text(command, "paths"));
  return s;
}

std::shared_ptr<SignalingContext> context_of(const AppHandle& app, std::string_view command, const Reply& reply) {
  auto s = app.state ? signaling_context_lookup(app) : nullptr;
  if (!s) reply.reject(missing_state_text(command, "state"));
  return s;
}

std::shared_ptr<RelayPickerGate> gate_of(const AppHandle& app, std::string_view command, const Reply& reply) {
  auto s = app.state ? relay_gate_lookup(app) : nullptr;
  if (!s) reply.reject(missing_state_text(command, "gate"));
  return s;
}

std::shared_ptr<AgentServices> services_of(const AppHandle& app) {
  return app.state ? app.state->get<AgentServices>() : nullptr;
}

template <class T>
bool take(Result<T>& r, const Reply& reply) {
  if (r) return true;
  reply.reject(r.error());
  return false;
}

// ---- synchronous bodies -----------------------------------------------------------------

void get_agent_status(const AppHandle& app, const Json&, const Reply& reply) {
  auto ctx = context_of(app, "get_agent_status", reply);
  if (!ctx) return;
  AgentStatus status = agent_status_on_request(*ctx);
  if (status.connection == connection_word::kStarting) status.detail = status_detail::kRelaySearch;
  reply.resolve_serialized(serialize_agent_status(status));
}

void get_device_id(const AppHandle& app, const Json&, const Reply& reply) {
  if (auto paths = paths_of(app, "get_device_id", reply)) reply.resolve(Json(paths->device_id));
}

void copy_device_id(const AppHandle& app, const Json&, const Reply& reply) {
  auto paths = paths_of(app, "copy_device_id", reply);
  if (!paths) return;
  auto writer = app.state->get<ClipboardWriter>();
  if (!writer || !writer->write_text) {
    reply.reject("pano kullanılamıyor");
    return;
  }
  Status st = writer->write_text(paths->device_id);
  if (!st) {
    reply.reject(st.error());
    return;
  }
  reply.resolve(Json(paths->device_id));
}

void get_app_version(const AppHandle&, const Json&, const Reply& reply) { reply.resolve(Json(kVersion)); }

void has_unattended_password(const AppHandle& app, const Json&, const Reply& reply) {
  auto paths = paths_of(app, "has_unattended_password", reply);
  if (!paths) return;
  std::error_code ec;
  reply.resolve(Json(std::filesystem::is_regular_file(paths->config_dir / kUnattendedPasswordFile, ec)));
}

void set_unattended_password_cmd(const AppHandle& app, const Json& args, const Reply& reply) {
  auto password = command_arg::text(args, "set_unattended_password", "password");
  if (!take(password, reply)) return;
  auto paths = paths_of(app, "set_unattended_password", reply);
  if (!paths) return;
  Json checked = {{"password", *password}};
  Status st = set_unattended_password(paths->config_dir, checked);
  if (!st) {
    reply.reject(st.error());
    return;
  }
  reply.resolve(Json(nullptr));
}

void clear_unattended_password(const AppHandle& app, const Json&, const Reply& reply) {
  auto paths = paths_of(app, "clear_unattended_password", reply);
  if (!paths) return;
  const auto file = paths->config_dir / kUnattendedPasswordFile;
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(file, ec));
  if (exists && !std::filesystem::remove(file, ec) && ec) {
    reply.reject(files::os_error_text(ec.value()));
    return;
  }
  if (exists && ec) {
    reply.reject(files::os_error_text(ec.value()));
    return;
  }
  reply.resolve(Json(nullptr));
}

void get_stream_stats(const AppHandle&, const Json&, const Reply& reply) { reply.resolve(respond_stream_stats()); }

void set_encoder_pref_cmd(const AppHandle&, const Json& args, const Reply& reply) {
  auto pref = command_arg::text(args, "set_encoder_pref", "pref");
  if (!take(pref, reply)) return;
  Json checked = {{"pref", *pref}};
  auto stored = set_encoder_pref(checked);
  if (!stored) {
    reply.reject(stored.error());
    return;
  }
  reply.resolve(Json(*stored));
}

void get_preferred_relay(const AppHandle& app, const Json&, const Reply& reply) {
  auto paths = paths_of(app, "get_preferred_relay", reply);
  if (!paths) return;
  auto relay = load_preferred_relay(paths->config_dir);
  if (!relay) {
    reply.resolve(Json(nullptr));
    return;
  }
  reply.resolve_serialized(preferred_relay_json(*relay));
}

void macos_izinleri(const AppHandle&, const Json&, const Reply& reply) {
  OrderedJson perms = OrderedJson::object();
  perms["ekran"] = true;
  perms["erisilebilirlik"] = true;
  reply.resolve(perms);
}

void macos_ayarlari_ac(const AppHandle&, const Json& args, const Reply& reply) {
  auto bolme = command_arg::text(args, "macos_ayarlari_ac", "bolme");
  if (!take(bolme, reply)) return;
  reply.resolve(Json(nullptr));
}

void macos_ekran_izni_iste(const AppHandle&, const Json&, const Reply& reply) { reply.resolve(Json(true)); }

std::shared_ptr<StartupControls> startup_controls(const AppHandle& app) {
  auto own = app.state ? app.state->get<StartupControls>() : nullptr;
  if (own) return own;
  static const std::shared_ptr<StartupControls> system = StartupControls::system();
  return system;
}

void resolve_or_reject(const Status& st, const Reply& reply) {
  if (st) {
    reply.resolve(Json(nullptr));
  } else {
    reply.reject(st.error());
  }
}

void get_service_status_cmd(const AppHandle& app, const Json&, const Reply& reply) {
  reply.resolve(Json(get_service_status(*startup_controls(app))));
}
// The installer actions wait for the administrator prompt and the action behind it, which
// can take a person minutes: they run on the blocking pool, never on the window's thread.
boost::asio::awaitable<void> install_service_cmd(AppHandle app, Json, Reply reply) {
  auto controls = startup_controls(app);
  // Built outside the co_await (coroutine rule 1 in the README).
  auto job = app.runtime->spawn_blocking(BlockingKind::System, [controls] { return install_service(*controls); });
  Status st = co_await std::move(job);
  resolve_or_reject(st, reply);
}
boost::asio::awaitable<void> uninstall_service_cmd(AppHandle app, Json, Reply reply) {
  auto controls = startup_controls(app);
  // Built outside the co_await (coroutine rule 1 in the README).
  auto job = app.runtime->spawn_blocking(BlockingKind::System, [controls] { return uninstall_service(*controls); });
  Status st = co_await std::move(job);
  resolve_or_reject(st, reply);
}
void get_autostart_enabled_cmd(const AppHandle& app, const Json&, const Reply& reply) {
  reply.resolve(Json(get_autostart_enabled(*startup_controls(app))));
}
void set_autostart_enabled_cmd(const AppHandle& app, const Json& args, const Reply& reply) {
  auto enabled = command_arg::boolean(args, "set_autostart_enabled", "enabled");
  if (!take(enabled, reply)) return;
  auto now = set_autostart_enabled(*startup_controls(app), *enabled);
  if (take(now, reply)) reply.resolve(Json(*now));
}

// ---- asynchronous bodies ----------------------------------------------------------------

boost::asio::awaitable<void> set_image_quality_cmd(AppHandle app, Json args, Reply reply) {
  auto quality = command_arg::text(args, "set_image_quality", "quality");
  if (!take(quality, reply)) co_return;
  auto ctx = context_of(app, "set_image_quality", reply);
  if (!ctx) co_return;
  OrderedJson stats = co_await set_image_quality(*ctx, *quality);
  reply.resolve(stats);
}

boost::asio::awaitable<void> set_custom_bitrate_cmd(AppHandle app, Json args, Reply reply) {
  auto kbps = command_arg::u32(args, "set_custom_bitrate", "kbps");
  if (!take(kbps, reply)) co_return;
  auto ctx = context_of(app, "set_custom_bitrate", reply);
  if (!ctx) co_return;
  OrderedJson stats = co_await set_custom_bitrate(*ctx, *kbps);
  reply.resolve(stats);
}

boost::asio::awaitable<void> set_preferred_fps_cmd(AppHandle app, Json args, Reply reply) {
  auto fps = command_arg::u32(args, "set_preferred_fps", "fps");
  if (!take(fps, reply)) co_return;
  auto ctx = context_of(app, "set_preferred_fps", reply);
  if (!ctx) co_return;
  std::uint32_t stored = co_await set_preferred_fps(*ctx, *fps);
  reply.resolve(Json(stored));
}

boost::asio::awaitable<void> list_relays_into(AgentServices& services, const Reply& reply) {
  if (!services.discover_relays) {
    reply.reject(not_available_text("list_relays"));
    co_return;
  }
  Result<DiscoveredRelays> found = co_await services.discover_relays();
  if (!found) {
    reply.reject(found.error());
    co_return;
  }
  reply.resolve_serialized(serialize_relay_status(found->relays));
}

boost::asio::awaitable<void> list_relays(AppHandle app, Json, Reply reply) {
  auto services = services_of(app);
  if (!services) {
    reply.reject(not_available_text("list_relays"));
    co_return;
  }
  co_await list_relays_into(*services, reply);
}

boost::asio::awaitable<void> change_relay(AppHandle app, Json, Reply reply) {
  auto paths = paths_of(app, "change_relay", reply);
  if (!paths) co_return;
  const auto file = paths->config_dir / kPreferredRelayFile;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    std::filesystem::remove(file, ec);
    if (ec) {
      reply.reject(files::os_error_text(ec.value()));
      co_return;
    }
  }
  auto services = services_of(app);
  if (!services) {
    reply.reject(not_available_text("change_relay"));
    co_return;
  }
  co_await list_relays_into(*services, reply);
}

boost::asio::awaitable<void> select_relay(AppHandle app, Json args, Reply reply) {
  auto relay_id = command_arg::text(args, "select_relay", "relayId");
  if (!take(relay_id, reply)) co_return;
  auto paths = paths_of(app, "select_relay", reply);
  if (!paths) co_return;
  auto gate = gate_of(app, "select_relay", reply);
  if (!gate) co_return;
  auto services = services_of(app);
  if (!services || !services->select_relay_by_id || !services->save_preferred_relay) {
    reply.reject(not_available_text("select_relay"));
    co_return;
  }
  const std::string id = *relay_id;
  Result<SignalingTarget> target = co_await services->select_relay_by_id(id);
  if (!target) {
    reply.reject(target.error());
    co_return;
  }
  PreferredRelay pick{target->relay_id.value_or(id), target->url, target->relay_host, target->tls_insecure};
  Status saved = services->save_preferred_relay(paths->config_dir, pick);
  Result<PreferredRelay> resolved = saved ? Result<PreferredRelay>(std::move(pick)) : make_error(saved.error());
  Result<std::string> handed = co_await hand_over_relay_pick(*gate, resolved);
  if (!handed) {
    reply.reject(handed.error());
    co_return;
  }
  reply.resolve(Json(*handed));
}

boost::asio::awaitable<void> respond_consent(AppHandle app, Json args, Reply reply) {
  auto viewer_id = command_arg::text(args, "respond_consent", "viewerId");
  if (!take(viewer_id, reply)) co_return;
  auto accepted = command_arg::boolean(args, "respond_consent", "accepted");
  if (!take(accepted, reply)) co_return;
  auto ctx = context_of(app, "respond_consent", reply);
  if (!ctx) co_return;
  // Only the manager is kept, not the slot: the connection must be able to end while the
  // answer runs (its end ends the admission too, and with it the start the answer began).
  std::shared_ptr<SessionManager> manager;
  {
    auto slot = co_await ctx->manager_slot->read();
    manager = *slot;
  }
  if (!manager) {
    reply.reject(kNoSignaling);
    co_return;
  }
  const std::string reason = *accepted ? std::string() : std::string("user_denied");
  Status answered = co_await answer_consent(manager, *viewer_id, *accepted, reason);
  if (!answered) {
    reply.reject(answered.error());
    co_return;
  }
  reply.resolve(Json(nullptr));
}

boost::asio::awaitable<void> end_remote_session(AppHandle app, Json, Reply reply) {
  auto ctx = context_of(app, "end_remote_session", reply);
  if (!ctx) co_return;
  log::info(log::target::kLib, "end_remote_session: baslidi");
  const bool ended = co_await end_sessions_of_live_connection(app, *ctx);
  if (!ended) {
    log::info(log::target::kLib, "end_remote_session: manager yok, cikiliyor");
    reply.resolve(Json(nullptr));
    co_return;
  }
  log::info(log::target::kLib, "end_remote_session: bitti");
  reply.resolve(Json(nullptr));
}

boost::asio::awaitable<void> end_remote_session_viewer(AppHandle app, Json args, Reply reply) {
  auto viewer_id = command_arg::text(args, "end_remote_session_viewer", "viewerId");
  if (!take(viewer_id, reply)) co_return;
  if (viewer_id->empty()) {
    // No viewer has the empty id: the server would be sent a hangup for nobody.
    reply.reject(invalid_args_text("end_remote_session_viewer", "viewerId", "expected a viewer id, found \"\""));
    co_return;
  }
  auto ctx = context_of(app, "end_remote_session_viewer", reply);
  if (!ctx) co_return;
  auto slot = co_await ctx->manager_slot->read();
  std::shared_ptr<SessionManager> manager = *slot;
  if (manager) co_await end_viewer_session(*manager, *viewer_id, true);
  reply.resolve(Json(nullptr));
}

// Answers the call from a body's outcome: null once the message is queued.
void answer(const Status& st, const Reply& reply) {
  if (st) {
    reply.resolve(Json(nullptr));
  } else {
    reply.reject(st.error());
  }
}

boost::asio::awaitable<void> send_chat_message(AppHandle app, Json args, Reply reply) {
  auto text = command_arg::text(args, "send_chat_message", "text");
  if (!take(text, reply)) co_return;
  auto ctx = context_of(app, "send_chat_message", reply);
  if (!ctx) co_return;
  Status st = co_await queue_chat_message(*ctx, *text);
  answer(st, reply);
}

boost::asio::awaitable<void> create_support_ticket(AppHandle app, Json args, Reply reply) {
  auto subject = command_arg::text(args, "create_support_ticket", "subject");
  if (!take(subject, reply)) co_return;
  auto description = command_arg::text(args, "create_support_ticket", "description");
  if (!take(description, reply)) co_return;
  auto priority = command_arg::text(args, "create_support_ticket", "priority");
  if (!take(priority, reply)) co_return;
  auto ctx = context_of(app, "create_support_ticket", reply);
  if (!ctx) co_return;
  Status st = co_await queue_support_ticket(*ctx, *subject, *description, *priority);
  answer(st, reply);
}

boost::asio::awaitable<void> send_session_rating(AppHandle app, Json args, Reply reply) {
  auto session_id = command_arg::i64(args, "send_session_rating", "sessionId");
  if (!take(session_id, reply)) co_return;
  auto rating = command_arg::u8(args, "send_session_rating", "rating");
  if (!take(rating, reply)) co_return;
  auto comment = command_arg::text(args, "send_session_rating", "comment");
  if (!take(comment, reply)) co_return;
  auto ctx = context_of(app, "send_session_rating", reply);
  if (!ctx) co_return;
  Status st = co_await queue_session_rating(*ctx, *session_id, *rating, *comment);
  answer(st, reply);
}

boost::asio::awaitable<void> notify_chat_attention(AppHandle app, Json, Reply reply) {
  request_chat_attention(app);
  reply.resolve(Json(nullptr));
  co_return;
}

boost::asio::awaitable<void> send_file_to_viewer(AppHandle app, Json args, Reply reply) {
  auto viewer_id = command_arg::optional_text(args, "send_file_to_viewer", "viewerId");
  if (!take(viewer_id, reply)) co_return;
  auto ctx = context_of(app, "send_file_to_viewer", reply);
  if (!ctx) co_return;
  Status sent = co_await quelbrin::send_file_to_viewer(app, *ctx, *viewer_id);
  if (!sent) {
    reply.reject(sent.error());
    co_return;
  }
  reply.resolve(Json(nullptr));
}

struct Entry {
  CommandInfo info;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
  // The body waits on the system: a child process, scrypt, the disk or the clipboard.
  bool blocking = false;
  BlockingKind kind = BlockingKind::Local;
  // A read the window repeats on a timer: a call that comes while one is being answered
  // takes that answer, so a slow answer never piles calls up on the blocking pool.
  bool poll = false;
};

constexpr Entry S(std::string_view name, SyncBody body) { return {{name, CommandKind::Sync}, body, nullptr}; }
constexpr Entry B(std::string_view name, SyncBody body) { return {{name, CommandKind::Sync}, body, nullptr, true}; }
constexpr Entry P(std::string_view name, SyncBody body, BlockingKind kind = BlockingKind::Local) {
  return {{name, CommandKind::Sync}, body, nullptr, true, kind, true};
}
constexpr Entry A(std::string_view name, AsyncBody body) { return {{name, CommandKind::Async}, nullptr, body}; }

const std::array<Entry, 33> kEntries = {
    S("get_agent_status", get_agent_status),
    S("get_device_id", get_device_id),
    B("copy_device_id", copy_device_id),
    S("get_app_version", get_app_version),
    P("has_unattended_password", has_unattended_password),
    B("set_unattended_password", set_unattended_password_cmd),
    B("clear_unattended_password", clear_unattended_password),
    S("get_stream_stats", get_stream_stats),
    S("get_display_prefs", get_stream_stats),
    B("set_encoder_pref", set_encoder_pref_cmd),
    A("set_image_quality", set_image_quality_cmd),
    A("set_custom_bitrate", set_custom_bitrate_cmd),
    A("set_preferred_fps", set_preferred_fps_cmd),
    P("get_service_status", get_service_status_cmd, BlockingKind::System),
    A("install_service", install_service_cmd),
    A("uninstall_service", uninstall_service_cmd),
    P("get_autostart_enabled", get_autostart_enabled_cmd),
    B("set_autostart_enabled", set_autostart_enabled_cmd),
    P("get_preferred_relay", get_preferred_relay),
    A("list_relays", list_relays),
    A("change_relay", change_relay),
    A("select_relay", select_relay),
    A("respond_consent", respond_consent),
    A("end_remote_session", end_remote_session),
    A("end_remote_session_viewer", end_remote_session_viewer),
    A("send_chat_message", send_chat_message),
    A("create_support_ticket", create_support_ticket),
    A("send_session_rating", send_session_rating),
    A("notify_chat_attention", notify_chat_attention),
    A("send_file_to_viewer", send_file_to_viewer),
    S("macos_izinleri", macos_izinleri),
    S("macos_ayarlari_ac", macos_ayarlari_ac),
    S("macos_ekran_izni_iste", macos_ekran_izni_iste),
};

const Entry* find_entry(std::string_view name) {
  for (const auto& e : kEntries) {
    if (e.info.name == name) return &e;
  }
  return nullptr;
}

// The calls of each poll that wait for the one being answered.
struct PollsInFlight {
  std::mutex mu;
  std::map<std::string_view, std::vector<CommandReply>> waiting;
};

// Adds `reply` to the calls of `poll`. The first call gets back the reply its body answers,
// which hands its answer to every call that joined meanwhile; a later one gets nothing and
// is answered with the first.
std::optional<CommandReply> join_poll(const std::shared_ptr<PollsInFlight>& polls, std::string_view poll,
                                          const CommandReply& reply) {
  {
    std::lock_guard lk(polls->mu);
    auto it = polls->waiting.find(poll);
    if (it != polls->waiting.end()) {
      it->second.push_back(reply);
      return std::nullopt;
    }
    polls->waiting[poll].push_back(reply);
  }
  return CommandReply([polls, poll](bool ok, std::string text) {
    std::vector<CommandReply> calls;
    {
      std::lock_guard lk(polls->mu);
      auto it = polls->waiting.find(poll);
      if (it == polls->waiting.end()) return;
      calls = std::move(it->second);
      polls->waiting.erase(it);
    }
    for (const auto& call : calls) {
      if (ok) {
        call.resolve_serialized(text);
      } else {
        call.reject(text);
      }
    }
  });
}

}  // namespace

std::string not_available_text(std::string_view command) {
  return fmt::format("{}: bu özellik henüz kullanılamıyor", command);
}

const std::array<CommandInfo, 33>& command_table() {
  static const std::array<CommandInfo, 33> table = [] {
    std::array<CommandInfo, 33> t{};
    for (std::size_t i = 0; i < kEntries.size(); ++i) t[i] = kEntries[i].info;
    return t;
  }();
  return table;
}

bool invoke_handler(const AppHandle& app, const std::string& name, Json args, const CommandReply& reply) {
  const Entry* entry = find_entry(name);
  if (entry == nullptr) return false;
  if (entry->sync != nullptr) {
    entry->sync(app, args, reply);
    return true;
  }
  if (app.runtime == nullptr) {
    reply.reject(not_available_text(name));
    return true;
  }
  auto task = entry->async(app, std::move(args), reply);
  app.runtime->spawn(std::string(entry->info.name), std::move(task));
  return true;
}

CommandHandler make_command_handler(AppHandle app) {
  auto polls = std::make_shared<PollsInFlight>();
  return [app = std::move(app), polls](const std::string& name, Json args, CommandReply reply) {
    const Entry* entry = find_entry(name);
    if (entry == nullptr) return false;
    if (app.runtime == nullptr) return invoke_handler(app, name, std::move(args), reply);
    if (entry->poll) {
      std::optional<CommandReply> shared = join_poll(polls, entry->info.name, reply);
      if (!shared) return true;
      reply = std::move(*shared);
    }
    auto job = [app, name, args = std::move(args), reply]() mutable {
      try {
        (void)invoke_handler(app, name, std::move(args), reply);
      } catch (...) {
        // Ends this call only; the dropped reply rejects it.
        run_panic_hook(panic_info_from(std::current_exception(), current_thread_name()));
      }
    };
    // Never on the caller's thread (the bridge's, which serves every page), and a body that
    // waits on the system only where waiting is the work.
    if (entry->blocking) {
      app.runtime->post_blocking(entry->kind, std::move(job));
    } else {
      boost::asio::post(app.runtime->executor(), std::move(job));
    }
    return true;
  };
}

}  // namespace quelbrin
