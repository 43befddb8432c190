#include "signaling/dispatcher.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/services.hpp"
#include "core/signaling_context.hpp"
#include "core/status.hpp"
#include "settings/password.hpp"
#include "signaling/protocol.hpp"
#include "signaling/registration.hpp"
#include "signaling/update_triggers.hpp"
#include "util/log.hpp"

namespace quelbrin {

namespace {

namespace tgt = log::target;
using boost::asio::awaitable;

void emit_object(const AppHandle& app, std::string_view event, const Json& message) {
  (void)app.emit(event, json::compact(message));
}

// A raise is the window's business, never the connection's: it goes off the strand and the
// io threads, whatever the shell does to reach its event loop.
awaitable<void> raise_main_window(const AppHandle& app, void (AppShell::*raise)()) {
  if (!app.shell) co_return;
  std::shared_ptr<AppShell> shell = app.shell;
  // Built outside the co_await (coroutine rule 1 in the README).
  auto job = on_blocking_pool(app.runtime, [shell, raise] { ((*shell).*raise)(); });
  co_await std::move(job);
}
awaitable<void> show_main_window(const AppHandle& app) { return raise_main_window(app, &AppShell::show_main_window); }

UpdateOffer read_update_offer(const Json& message) {
  UpdateOffer offer;
  offer.version = json::get_string(message, "version").value_or("");
  offer.url = json::get_string(message, "url").value_or("");
  offer.sha256 = json::get_string(message, "sha256").value_or("");
  offer.size = json::get_u64(message, "size");
  offer.force = json::get_bool(message, "force").value_or(false);
  return offer;
}

awaitable<void> handle_incoming(const Json& message, AppHandle app, std::shared_ptr<SignalingContext> context,
                                std::shared_ptr<SessionManager> manager, Clock& clock) {
  // Shown before the request is looked at, also for one that is then ignored. The sessions
  // that run stay listed: the window would otherwise take them, and their chat, for ended.
  auto access = manager_access(app);
  (void)emit_agent_status_event(app, build_agent_status(*context, connection_word::kIncoming, status_detail::kIncoming,
                                                        access->status_sessions(*manager)));

  auto request = signaling::read_incoming(message);
  if (!request) co_return;
  log::info(tgt::kSessionManager, "incoming: {} ({}) mode={}", log::outside(request->viewer_id),
            log::outside(request->operator_name), log::outside(request->mode));
  auto services = session_services(app);
  const SignalSender& signal_tx = access->signal_sender(*manager);

  if (request->mode == "password") {
    // scrypt takes tens of milliseconds and the check reads the password file.
    const signaling::IncomingRequest& req = *request;
    auto checking = on_blocking_pool(app.runtime, [&context, &req, &clock] {
      return check_unattended_password(context->config_dir, req.attempt, req.viewer_id, clock);
    });
    Status verdict = co_await std::move(checking);
    if (!verdict) {
      log::warn(tgt::kSessionManager, "parola ret: {} ({})", log::outside(request->viewer_id), verdict.error());
      signaling::send_reject(signal_tx, request->viewer_id, verdict.error());
      co_return;
    }
    log::info(tgt::kSessionManager, "parola kabul: {}", log::outside(request->viewer_id));
    co_await access->remember_operator_name(*manager, request->viewer_id, request->operator_name);
    signaling::send_accept(signal_tx, request->viewer_id);
    // The start runs beside the connection: the accept is written, and the server read,
    // while the peer is built.
    services->start_screen_offer(manager, request->viewer_id);
    co_return;
  }

  auto holding = access->hold_consent(*manager, request->viewer_id, request->operator_name);
  if (!co_await std::move(holding)) {
    signaling::send_reject(signal_tx, request->viewer_id, signaling::reject_reason::kBusy);
    co_return;
  }
  access->publish_status(*manager);
  Json prompt = Json::object();
  prompt["viewerId"] = request->viewer_id;
  prompt["operatorName"] = request->operator_name;
  prompt["timeoutSec"] = 30;
  emit_object(app, "consent-request", prompt);
  co_await raise_main_window(app, &AppShell::raise_main_window_for_prompt);
  services->start_consent_timeout(manager, request->viewer_id);
}

bool is_ticket_error(std::string_view code) {
  static constexpr std::array<std::string_view, 4> kCodes{"not_bound", "bad_request", "rate_limited",
                                                          "membership_inactive"};
  for (auto c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

awaitable<Status> handle_signaling_message(std::string text, AppHandle app, std::shared_ptr<SignalingContext> context,
                                           std::shared_ptr<SessionManager> manager, Clock& clock) {
  auto parsed = signaling::parse_frame(text);
  if (!parsed) co_return make_error(fmt::format("JSON: {}", parsed.error()));
  const Json& message = *parsed;
  const std::string type = signaling::message_type(message);

  if (type == "registered") {
    co_return co_await handle_registered(message, app, context, manager, clock);
  }
  if (type == "incoming") {
    co_await handle_incoming(message, app, context, manager, clock);
  } else if (type == "signal") {
    if (auto from = signaling::non_empty_text(message, "from")) {
      Json data = message.contains("data") ? message["data"] : Json(nullptr);
      co_await session_services(app)->handle_viewer_signal(manager, std::move(*from), std::move(data));
    }
  } else if (type == "hangup") {
    if (auto from = signaling::non_empty_text(message, "from")) {
      log::info(log::target::kSessionManager, "hangup: {}", log::outside(*from));
      co_await session_services(app)->viewer_hung_up(manager, std::move(*from));
    }
  } else if (type == "update") {
    UpdateOffer offer = read_update_offer(message);
    if (offer.version.empty() || offer.url.empty() || offer.sha256.empty()) {
      log::warn(log::target::kSignaling, "geçersiz update mesajı");
    } else if (!signaling::valid_release_version(offer.version)) {
      log::warn(log::target::kSignaling, "update reddedildi: geçersiz sürüm metni ({} bayt)", offer.version.size());
    } else {
      spawn_update_apply(app, *context, manager_access(app)->signal_sender(*manager), std::move(offer));
    }
  } else if (type == "bind_code") {
    if (signaling::non_empty_text(message, "code")) {
      co_await show_main_window(app);
      emit_object(app, "bind-code", message);
    } else {
      log::warn(log::target::kSignaling, "bind_code kodsuz geldi, yok sayıldı");
    }
  } else if (type == "chat_message") {
    emit_object(app, "chat-message", message);
  } else if (type == "chat_history") {
    emit_object(app, "chat-history", message);
  } else if (type == "session_recorded") {
    emit_object(app, "session-recorded", message);
  } else if (type == "session_rating_ack") {
    emit_object(app, "session-rating-ack", message);
  } else if (type == "membership_update") {
    log::info(log::target::kSignaling, "üyelik durumu: bound={} name={}",
              json::get_bool(message, "bound").value_or(false),
              log::outside(json::get_string(message, "membershipName").value_or("")));
    emit_object(app, "membership-update", message);
  } else if (type == "support_ticket_ack") {
    log::info(log::target::kSignaling, "destek talebi olusturuldu: {}",
              log::outside(json::get_string(message, "ticketNo").value_or("")));
    co_await show_main_window(app);
    emit_object(app, "support-ticket-ack", message);
  } else if (type == "error") {
    const std::string code = json::get_string(message, "code").value_or("unknown");
    log::warn(log::target::kSignaling, "sunucu hatası: {} — {}", log::outside(code), log::outside(text));
    if (is_ticket_error(code)) emit_object(app, "support-ticket-error", message);
  } else {
    log::debug(log::target::kSignaling, "bilinmeyen mesaj: {}", log::outside(type));
  }
  co_return Status{};
}

}  // namespace quelbrin
