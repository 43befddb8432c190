#include "signaling/registration.hpp"

#include <fmt/format.h>

#include "app/signaling_context.hpp"
#include "app/status.hpp"
#include "platform/paths.hpp"
#include "session/session_manager.hpp"
#include "signaling/protocol.hpp"
#include "signaling/update_triggers.hpp"
#include "update/result_files.hpp"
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

  publish_agent_status(*manager);
  (void)app.emit("signaling-registered", json::compact(message));

  // File work: off the connection's strand.
  auto reporting = on_blocking_pool(app.runtime, [&context, &manager] {
    report_pending_update_result(platform::program_data_dir(), context->device_id, context->version,
                                 manager->signal_tx);
  });
  co_await std::move(reporting);

  post_register_update_check(app, *context, manager->signal_tx, clock);
  co_return Status{};
}

}  // namespace quelbrin
