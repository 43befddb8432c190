// A text frame from the signaling server through the frame reader and the dispatcher, on
// the unit tests' fakes: every message type, with fields of any kind, reaches its handler.
// A fresh session manager per frame, so that one input's consent request or session does
// not decide what the next one does.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/session_manager.hpp"
#include "signaling/dispatcher.hpp"
#include "signaling/protocol.hpp"
#include "support/signaling_fakes.hpp"

namespace {

using namespace quelbrin;

// One for the process: its runtime's threads are stopped and joined at exit.
quelbrin::testing::SignalingRig& rig() {
  static quelbrin::testing::SignalingRig r;
  return r;
}

void forget_records(quelbrin::testing::SignalingRig& r) {
  {
    std::lock_guard lk(r.shell->mu);
    r.shell->events.clear();
  }
  {
    std::lock_guard lk(r.sessions->mu);
    r.sessions->calls.clear();
  }
  std::lock_guard lk(r.updates->mu);
  r.updates->calls.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto& r = rig();

  // The readers the dispatcher is built on, on their own.
  if (auto parsed = signaling::parse_frame(text)) {
    (void)signaling::message_type(*parsed);
    (void)signaling::read_incoming(*parsed);
    (void)signaling::read_registered(*parsed);
    if (auto version = json::get_string(*parsed, "version")) (void)signaling::valid_release_version(*version);
  }

  auto [tx, rx] = make_unbounded<Json>();
  auto manager = new_session_manager(r.app, r.context, std::move(tx));
  Status status = quelbrin::testing::run_on(r.rt, handle_signaling_message(std::move(text), r.app, r.context, manager, r.clock));
  (void)status;
  while (rx.try_recv()) {
  }
  forget_records(r);
  return 0;
}
