#include "signaling/registration.hpp"

#include <fmt/format.h>

#include "core/services.hpp"
#include "core/signaling_context.hpp"
#include "core/status.hpp"
#include "platform/paths.hpp"
#include "signaling/protocol.hpp"
#include "signaling/update_triggers.hpp"
#include "util/log.hpp"

namespace quelbrin {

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
            log::outside(signaling::debug_optional_text(msg->ice_transport_policy)));

  auto access = manager_access(app);
  access->publish_status(*manager);
  (void)app.emit("signaling-registered", json::compact(message));

  // File work: off the connection's strand.
  const SignalSender& signal_tx = access->signal_sender(*manager);
  auto updates = update_services(app);
  auto reporting = on_blocking_pool(app.runtime, [&context, &updates, &signal_tx] {
    updates->report_applied_update(platform::program_data_dir(), context->device_id, context->version, signal_tx);
  });
  co_await std::move(reporting);

  post_register_update_check(app, *context, signal_tx, clock);
  co_return Status{};
}

}  // namespace quelbrin
