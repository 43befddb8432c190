#include "core/agent_services.hpp"

#include "signaling/connection.hpp"
#include "signaling/discovery.hpp"
#include "update/schedule.hpp"

namespace quelbrin {

AgentServices AgentServices::defaults(Runtime& runtime) {
  AgentServices s;
  s.load_preferred_relay = [](const std::filesystem::path& dir) { return quelbrin::load_preferred_relay(dir); };
  s.save_preferred_relay = [](const std::filesystem::path& dir, const PreferredRelay& r) {
    return quelbrin::save_preferred_relay(dir, r);
  };
  Runtime* rt = &runtime;
  s.discover_relays = [rt]() -> boost::asio::awaitable<Result<DiscoveredRelays>> {
    auto op = quelbrin::discover_relays(*rt);  // named first: see util/async.hpp on co_await operands
    auto run = co_await std::move(op);
    if (!run) co_return make_error(run.error_text());
    co_return DiscoveredRelays{std::move(run->relays), run->tls_insecure};
  };
  s.select_relay_by_id = [rt](std::string relay_id) -> boost::asio::awaitable<Result<SignalingTarget>> {
    auto op = quelbrin::select_relay_by_id(*rt, std::move(relay_id));
    auto target = co_await std::move(op);
    if (!target) co_return make_error(target.error_text());
    co_return std::move(target.value());
  };
  s.run_signaling_session = [](AppHandle app,
                               std::shared_ptr<SignalingContext> ctx) -> boost::asio::awaitable<std::string> {
    auto op = quelbrin::run_signaling_session(std::move(app), std::move(ctx));
    co_return co_await std::move(op);
  };
  s.run_update_schedule = [](AppHandle app, std::string device_id, std::string version,
                              UpdateTargetProvider target) -> boost::asio::awaitable<void> {
    auto schedule = update::run_update_schedule(real_clock(), std::move(app), std::move(device_id),
                                                std::move(version), std::move(target));
    co_await std::move(schedule);
  };
  return s;
}

}  // namespace quelbrin
