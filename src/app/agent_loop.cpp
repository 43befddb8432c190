#include "app/agent_loop.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames: coroutine rule 5 in the README.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/shell_glue.hpp"
#include "build_config.hpp"
#include "core/status.hpp"
#include "core/version.hpp"
#include "platform/system.hpp"
#include "session/session_manager.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace quelbrin {

namespace {

constexpr const char* kNoRelay = "Uygun relay bulunamadı";

SignalingTarget fallback_target(const std::string& why) {
  log::error(log::target::kLib, "discovery başarısız: {}", why);
  SignalingTarget t;
  auto server = env::text("QUELBRIN_SERVER");
  t.url = server ? *server : default_signaling_url();
  t.source = target_source::kFallback;
  return t;
}

void emit_status(const AppHandle& app, const SignalingContext& ctx, const char* word, std::string_view detail) {
  (void)emit_agent_status_event(app, build_agent_status(ctx, word, detail, {}));
}

// Parks the pick channel's sender in the gate, shows the picker and waits, with no time
// limit, for the user's choice.
boost::asio::awaitable<SignalingTarget> wait_for_user_pick(AppHandle app, std::vector<RelayStatus> relays,
                                                           bool list_tls_insecure) {
  auto gate = relay_gate_lookup(app);
  // The setup step registers the gate first; without one no pick could ever arrive.
  if (!gate) co_return fallback_target(kNoRelay);
  OneshotReceiver<PreferredRelay> pick_rx = co_await park_relay_pick(*gate);
  (void)app.emit("relay-picker", relay_picker_payload(relays));
  show_main_window(app);
  std::optional<PreferredRelay> pick = co_await pick_rx.recv();
  if (!pick) co_return fallback_target(kNoRelay);
  co_return SignalingTarget{pick->signaling, target_source::kUserSelected, pick->id, pick->host,
                            pick->tls_insecure || list_tls_insecure};
}

}  // namespace

std::string default_signaling_url() { return build::kDefaultSignalingUrl; }

std::string first_agent_status_json(const std::string& device_id, const std::string& host_name) {
  return json::compact(first_agent_status(device_id, host_name));
}

std::string relay_picker_payload(const std::vector<RelayStatus>& relays) {
  return "{\"preferredId\":null,\"relays\":" + serialize_relay_status(relays) + "}";
}

std::uint64_t next_reconnect_delay(std::uint64_t delay) { return std::min<std::uint64_t>(delay * 2, 30); }

boost::asio::awaitable<SignalingTarget> choose_signaling_target(AppHandle app, std::filesystem::path config_dir,
                                                                std::shared_ptr<AgentServices> svc) {
  if (auto stored = svc->load_preferred_relay(config_dir); stored && !stored->signaling.empty()) {
    co_return SignalingTarget{stored->signaling, target_source::kPreferred, stored->id, stored->host,
                              stored->tls_insecure};
  }

  auto found = co_await svc->discover_relays();
  if (!found) co_return fallback_target(found.error());
  if (found->relays.empty()) co_return fallback_target(kNoRelay);
  const auto& relays = found->relays;

  if (env::flag("QUELBRIN_SKIP_RELAY_PICKER")) {
    auto pick = std::find_if(relays.begin(), relays.end(), [](const RelayStatus& r) { return r.reachable; });
    const RelayStatus& picked = pick != relays.end() ? *pick : relays.front();
    // The call's argument copies stay out of the co_await expression (coroutine rule 1 in
    // the README).
    auto selecting = svc->select_relay_by_id(picked.id);
    auto target = co_await std::move(selecting);
    if (!target) co_return fallback_target(target.error());
    PreferredRelay keep{target->relay_id.value_or(picked.id), target->url, target->relay_host, target->tls_insecure};
    (void)svc->save_preferred_relay(config_dir, keep);
    co_return std::move(target.value());
  }

  auto waiting = wait_for_user_pick(app, found->relays, found->tls_insecure.value_or(false));
  co_return co_await std::move(waiting);
}

UpdateTargetProvider make_update_target_provider(AppHandle app) {
  return std::make_shared<const std::function<std::optional<UpdateTarget>()>>(
      [app]() -> std::optional<UpdateTarget> {
        auto ctx = signaling_context_lookup(app);
        if (!ctx) return std::nullopt;
        auto slot = ctx->manager_slot->try_read();
        if (!slot) return std::nullopt;
        const std::shared_ptr<SessionManager>& manager = **slot;
        if (!manager) return std::nullopt;
        return UpdateTarget{ctx->target.url, ctx->target.tls_insecure, manager->signal_tx};
      });
}

boost::asio::awaitable<void> agent_loop(AppHandle app, std::string device_id, std::string host_name,
                                        std::filesystem::path config_dir, std::shared_ptr<AgentServices> svc) {
  (void)app.emit(kAgentStatusEvent, first_agent_status_json(device_id, host_name));

  auto choosing = choose_signaling_target(app, config_dir, svc);
  SignalingTarget target = co_await std::move(choosing);

  // A context registered before stays; everyone shares that one.
  register_signaling_context(app, make_signaling_context(device_id, host_name, std::move(target), config_dir));
  std::shared_ptr<SignalingContext> ctx = signaling_context_lookup(app);
  emit_status(app, *ctx, connection_word::kStarting, status_detail::kSignalingStarting);

  app.runtime->spawn("update-schedule", svc->run_update_schedule(app, device_id, kVersion, make_update_target_provider(app)));

  Clock& clock = *svc->clock;
  std::uint64_t delay = 1;
  while (true) {
    emit_status(app, *ctx, connection_word::kConnecting, status_detail::kConnecting);
    auto session = svc->run_signaling_session(app, ctx);
    std::string why = co_await std::move(session);
    log::warn(log::target::kSignaling, "signaling oturumu bitti: {}", why);
    emit_status(app, *ctx, connection_word::kReconnecting, reconnecting_detail(delay, why));
    co_await clock.sleep(std::chrono::seconds(delay));
    delay = next_reconnect_delay(delay);
  }
}

}  // namespace quelbrin
