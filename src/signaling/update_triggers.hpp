#pragma once
// The two ways the signaling connection starts self-update: a release check 8 s after a
// registration (one at a time: registrations meanwhile are folded into it), and the
// application of a release the server offers. Both are detached tasks that outlive the
// connection; once it has ended their status messages are dropped.
#include <chrono>

#include "core/app_handle.hpp"
#include "core/services.hpp"
#include "core/signal_sender.hpp"
#include "util/clock.hpp"

namespace quelbrin {

struct SignalingContext;

inline constexpr std::chrono::seconds kPostRegisterCheckDelay{8};

void post_register_update_check(const AppHandle& app, const SignalingContext& context, const SignalSender& tx,
                                Clock& clock);
void spawn_update_apply(const AppHandle& app, const SignalingContext& context, const SignalSender& tx,
                        UpdateOffer offer);

}  // namespace quelbrin
