#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/signaling_context.hpp"
#include "support/fake_shell.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace quelbrin {
namespace {

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(5s);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::ready);
  return fut.get();
}

PreferredRelay relay(const std::string& id) { return {id, "wss://" + id + "/ws", id + ".host", false}; }

std::string reply_text(const Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error(); }

bool gate_holds_sender(RelayPickerGate& gate) {
  auto slot = gate.sender.try_lock();
  return slot && (*slot)->has_value();
}

TEST(SignalingContext, NewContextAndRegistration) {
  AppHandle app{std::make_shared<testing::FakeShell>(), std::make_shared<StateRegistry>(), nullptr};
  EXPECT_EQ(signaling_context_lookup(app), nullptr) << "no context before the run loop registers one";

  auto ctx =
      make_signaling_context("123456789", "host1", {"wss://x/ws", target_source::kFallback, {}, {}, false}, "/cfg");
  EXPECT_EQ(ctx->platform, "linux");
  EXPECT_EQ(ctx->version, "0.5.2");
  {
    auto ice = ctx->ice_config->try_read();
    ASSERT_TRUE(ice.has_value());
    EXPECT_FALSE((*ice)->received);
    EXPECT_TRUE((*ice)->servers.empty());
    EXPECT_FALSE((*ice)->transport_policy.has_value());
    auto slot = ctx->manager_slot->try_read();
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(**slot, nullptr);
  }

  EXPECT_TRUE(register_signaling_context(app, ctx));
  auto other = make_signaling_context("987654321", "host2", {}, "/other");
  EXPECT_FALSE(register_signaling_context(app, other));
  EXPECT_EQ(signaling_context_lookup(app), ctx) << "the first context stays for the life of the process";

  EXPECT_EQ(relay_gate_lookup(app), nullptr);
  EXPECT_TRUE(register_relay_picker_gate(app));
  auto gate = relay_gate_lookup(app);
  ASSERT_NE(gate, nullptr);
  EXPECT_FALSE(gate_holds_sender(*gate)) << "registered empty";
}

// One pick from the window, as select_relay makes it after its look-up and save. Operands
// of co_await hold only named values (g++ 12 may destroy temporaries there twice).
asio::awaitable<std::string> pick(RelayPickerGate& gate, Result<PreferredRelay>& resolved) {
  auto reply = co_await hand_over_relay_pick(gate, resolved);
  co_return reply_text(reply);
}

using PickRun = std::tuple<std::string, std::string, std::optional<PreferredRelay>>;

TEST(RelayPick, HandOverTable) {
  // The run loop waits; the first pick reaches it, a further one does not.
  {
    RelayPickerGate gate;
    auto [first, second, picked] = run([&]() -> asio::awaitable<PickRun> {
      Result<PreferredRelay> r1 = relay("r1"), r2 = relay("r2");
      auto rx = co_await park_relay_pick(gate);
      auto a = co_await pick(gate, r1);
      auto b = co_await pick(gate, r2);
      auto got = co_await rx.recv();
      co_return PickRun{a, b, got};
    }());
    EXPECT_EQ(first, "connected");
    EXPECT_EQ(second, "restart_required");
    EXPECT_EQ(picked, relay("r1"));
    EXPECT_FALSE(gate_holds_sender(gate));
  }
  // No picker was shown.
  {
    RelayPickerGate gate;
    Result<PreferredRelay> r1 = relay("r1");
    EXPECT_EQ(run(pick(gate, r1)), "restart_required");
  }
  // A pick that was not found or not saved fails and leaves the sender for a later pick.
  {
    RelayPickerGate gate;
    auto [failed, later, picked] = run([&]() -> asio::awaitable<PickRun> {
      Result<PreferredRelay> missing = make_error("Uygun relay bulunamadı"), r3 = relay("r3");
      auto rx = co_await park_relay_pick(gate);
      auto a = co_await pick(gate, missing);
      EXPECT_TRUE(gate_holds_sender(gate));
      auto b = co_await pick(gate, r3);
      auto got = co_await rx.recv();
      co_return PickRun{a, b, got};
    }());
    EXPECT_EQ(failed, "error: Uygun relay bulunamadı");
    EXPECT_EQ(later, "connected");
    EXPECT_EQ(picked, relay("r3"));
  }
}

TEST(RelayPick, ReparkingEndsTheEarlierChannelAndAGoneWaiterIsNotConnected) {
  RelayPickerGate gate;
  auto [stale, reply] = run([&]() -> asio::awaitable<std::tuple<std::optional<PreferredRelay>, std::string>> {
    Result<PreferredRelay> r1 = relay("r1");
    auto old_rx = co_await park_relay_pick(gate);
    {
      auto rx = co_await park_relay_pick(gate);
      // The waiter goes away before any pick.
    }
    auto r = co_await pick(gate, r1);
    auto got = co_await old_rx.recv();
    co_return std::tuple{got, r};
  }());
  EXPECT_FALSE(stale.has_value()) << "a replaced sender ends its channel without a value";
  EXPECT_EQ(reply, "restart_required");
  EXPECT_FALSE(gate_holds_sender(gate));
}

}  // namespace
}  // namespace quelbrin
