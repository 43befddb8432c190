#include "core/signaling_context.hpp"

#include <utility>

#include "core/version.hpp"
#include "platform/system.hpp"

namespace quelbrin {

std::shared_ptr<SignalingContext> make_signaling_context(std::string device_id, std::string hostname,
                                                         SignalingTarget target, std::filesystem::path config_dir) {
  auto ctx = std::make_shared<SignalingContext>();
  ctx->device_id = std::move(device_id);
  ctx->hostname = std::move(hostname);
  ctx->platform = platform::kPlatformWord;
  ctx->version = kVersion;
  ctx->target = std::move(target);
  ctx->config_dir = std::move(config_dir);
  ctx->ice_config = std::make_shared<IceConfigCell>();
  ctx->manager_slot = std::make_shared<ManagerSlot>();
  return ctx;
}

bool register_signaling_context(const AppHandle& app, std::shared_ptr<SignalingContext> context) {
  if (!app.state) return false;
  return app.state->manage(std::move(context));
}

std::shared_ptr<SignalingContext> signaling_context_lookup(const AppHandle& app) {
  if (!app.state) return nullptr;
  return app.state->get<SignalingContext>();
}

bool register_relay_picker_gate(const AppHandle& app) {
  if (!app.state) return false;
  return app.state->manage(std::make_shared<RelayPickerGate>());
}

std::shared_ptr<RelayPickerGate> relay_gate_lookup(const AppHandle& app) {
  if (!app.state) return nullptr;
  return app.state->get<RelayPickerGate>();
}

boost::asio::awaitable<OneshotReceiver<PreferredRelay>> park_relay_pick(RelayPickerGate& gate) {
  auto channel = make_oneshot<PreferredRelay>();
  std::optional<OneshotSender<PreferredRelay>> previous;
  {
    auto slot = co_await gate.sender.lock();
    previous = std::exchange(*slot, std::move(channel.first));
  }
  // The earlier sender is dropped outside the lock; its channel ends without a value.
  previous.reset();
  co_return std::move(channel.second);
}

boost::asio::awaitable<Result<std::string>> hand_over_relay_pick(RelayPickerGate& gate,
                                                                 Result<PreferredRelay>& resolved) {
  if (!resolved) co_return make_error(resolved.error());
  std::optional<OneshotSender<PreferredRelay>> sender;
  bool delivered = false;
  {
    auto slot = co_await gate.sender.lock();
    sender = std::exchange(*slot, std::nullopt);
    // A run loop that went away cannot use the pick; it is saved for the next start.
    if (sender) delivered = sender->send(std::move(*resolved));
  }
  co_return std::string(delivered ? kPickConnected : kPickRestartRequired);
}

}  // namespace quelbrin
