#include "signaling/update_triggers.hpp"

#include "core/signaling_context.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace quelbrin {

namespace {

UpdateRequest request_for(const AppHandle& app, const SignalingContext& context, const SignalSender& tx) {
  return UpdateRequest{app, context.device_id, context.version, context.target.url, tx, context.target.tls_insecure};
}

// Opens the gate again however the check ends, also when its task is dropped unrun: as a
// parameter it lives in the coroutine's frame from the moment the task is made.
class GateRelease {
 public:
  explicit GateRelease(std::shared_ptr<ReleaseCheckGate> gate) : gate_(std::move(gate)) {}
  GateRelease(GateRelease&&) noexcept = default;
  GateRelease& operator=(GateRelease&&) = delete;
  ~GateRelease() {
    if (gate_) gate_->finish();
  }
  ReleaseCheckGate& gate() { return *gate_; }

 private:
  std::shared_ptr<ReleaseCheckGate> gate_;
};

boost::asio::awaitable<void> delayed_check(Clock& clock, UpdateRequest request, GateRelease release) {
  co_await clock.sleep(kPostRegisterCheckDelay);
  request.signal_tx = release.gate().begin();
  auto updates = update_services(request.app);
  co_await updates->check_for_update(std::move(request));
}

boost::asio::awaitable<void> apply_now(UpdateRequest request, UpdateOffer offer) {
  auto updates = update_services(request.app);
  co_await updates->apply_update(std::move(request), std::move(offer));
}

}  // namespace

void post_register_update_check(const AppHandle& app, const SignalingContext& context, const SignalSender& tx,
                                Clock& clock) {
  if (!app.runtime) {
    log::warn(log::target::kUpdate, "no runtime: release check not started");
    return;
  }
  if (!context.release_checks->arm(tx)) {
    log::debug(log::target::kUpdate, "sürüm kontrolü zaten sırada; bu kayıt ona katıldı");
    return;
  }
  app.runtime->spawn("post-register-update-check",
                     delayed_check(clock, request_for(app, context, tx), GateRelease(context.release_checks)));
}

void spawn_update_apply(const AppHandle& app, const SignalingContext& context, const SignalSender& tx,
                        UpdateOffer offer) {
  if (!app.runtime) {
    log::warn(log::target::kUpdate, "no runtime: update not started");
    return;
  }
  app.runtime->spawn("update-apply", apply_now(request_for(app, context, tx), std::move(offer)));
}

}  // namespace quelbrin
