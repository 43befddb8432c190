#include "signaling/connection.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // coroutine rule 5 in the README

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/services.hpp"
#include "core/signaling_context.hpp"
#include "core/status.hpp"
#include "signaling/dispatcher.hpp"
#include "signaling/protocol.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "util/spawn.hpp"

namespace quelbrin {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// The keep-alive watch asks the loop to look at the server's liveness.
struct LivenessCheck {};

// Everything the loop waits for arrives on one queue, in arrival order: values queued by
// producers, what the server sent and the keep-alive watch's checks.
using LoopEvent = std::variant<Json, WsEvent, LivenessCheck>;

awaitable<void> forward_outgoing(std::shared_ptr<UnboundedReceiver<Json>> outgoing, UnboundedSender<LoopEvent> events) {
  for (;;) {
    std::optional<Json> value = co_await outgoing->recv();
    if (!value) co_return;
    if (!events.send(LoopEvent(std::in_place_index<0>, std::move(*value)))) co_return;
  }
}

// Reads ahead by at most one message: after a text the next read waits until the loop
// has dispatched it, so a slow handler holds the server back instead of filling memory.
awaitable<void> pump_reads(std::shared_ptr<WsConnection> conn, UnboundedSender<LoopEvent> events,
                           std::shared_ptr<UnboundedReceiver<int>> permits) {
  for (;;) {
    WsEvent ev = co_await conn->read();
    const WsEvent::Kind kind = ev.kind;
    if (!events.send(LoopEvent(std::in_place_index<1>, std::move(ev)))) co_return;
    if (kind == WsEvent::Kind::Close || kind == WsEvent::Kind::End || kind == WsEvent::Kind::Error) co_return;
    if (kind != WsEvent::Kind::Text) continue;
    std::optional<int> permit = co_await permits->recv();
    if (!permit) co_return;
  }
}

// Sleeps until the next moment the liveness may call for a ping or the end, and then asks
// the loop; the next deadline is read only once the loop has acted on the check. An answer
// to a ping moves the next ping before the answer deadline the watch sleeps towards, so it
// looks again at least every `ping_after`.
awaitable<void> watch_server(Clock& clock, std::shared_ptr<ServerLiveness> liveness, UnboundedSender<LoopEvent> events,
                             std::shared_ptr<UnboundedReceiver<int>> checked) {
  const Clock::Duration slice = liveness->timings().ping_after;
  for (;;) {
    const Clock::Duration wait = std::min(liveness->next_check() - clock.steady_now(), slice);
    if (wait > Clock::Duration::zero()) co_await clock.sleep(wait);
    if (!events.send(LoopEvent(std::in_place_index<2>))) co_return;
    std::optional<int> done = co_await checked->recv();
    if (!done) co_return;
  }
}

std::string silent_server_text(const KeepAliveTimings& t) {
  const double seconds = std::chrono::duration<double>(t.ping_after + t.answer_within).count();
  return fmt::format("okuma: sunucu {:g} sn yanıt vermedi", seconds);
}

// The serving loop; returns the text the connection ends with.
awaitable<std::string> serve(AppHandle app, std::shared_ptr<SignalingContext> context,
                             std::shared_ptr<SessionManager> manager, std::shared_ptr<WsConnection> conn,
                             std::shared_ptr<UnboundedReceiver<Json>> outgoing, Clock& clock,
                             KeepAliveTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  auto events = make_unbounded<LoopEvent>();
  UnboundedSender<LoopEvent> events_tx = std::move(events.first);
  UnboundedReceiver<LoopEvent> events_rx = std::move(events.second);
  auto permit_pair = make_unbounded<int>();
  UnboundedSender<int> permit_tx = std::move(permit_pair.first);
  auto permits = std::make_shared<UnboundedReceiver<int>>(std::move(permit_pair.second));
  auto liveness = std::make_shared<ServerLiveness>(timings, clock.steady_now());
  auto check_pair = make_unbounded<int>();
  UnboundedSender<int> checked_tx = std::move(check_pair.first);
  auto checked = std::make_shared<UnboundedReceiver<int>>(std::move(check_pair.second));
  conn->on_control_frame([liveness, &clock] { liveness->heard(clock.steady_now()); });
  spawn_task(executor, "signaling-outgoing", forward_outgoing(outgoing, events_tx));
  spawn_task(executor, "signaling-reads", pump_reads(conn, events_tx, permits));
  spawn_task(executor, "signaling-liveness", watch_server(clock, liveness, events_tx, checked));
  events_tx.reset();

  std::string end;
  while (end.empty()) {
    std::optional<LoopEvent> next = co_await events_rx.recv();
    if (!next) {
      end = "bağlantı kapandı";
      break;
    }
    if (auto* value = std::get_if<0>(&*next)) {
      std::string text = json::compact(*value);
      *next = WsEvent{};  // the value is released once it is serialised
      Status s = co_await conn->write_text(std::move(text));
      if (!s) end = fmt::format("yazma: {}", s.error());
      continue;
    }
    if (std::holds_alternative<LivenessCheck>(*next)) {
      switch (liveness->check(clock.steady_now())) {
        case ServerLiveness::Due::Nothing:
          break;
        case ServerLiveness::Due::Ping: {
          // Noted before the write: the pending read may take the answer before the write
          // completes, and a ping noted after its own answer would wait for another.
          liveness->pinged(clock.steady_now());
          Status s = co_await conn->write_ping({});
          if (!s) end = fmt::format("ping: {}", s.error());
          break;
        }
        case ServerLiveness::Due::GiveUp:
          end = silent_server_text(liveness->timings());
          break;
      }
      checked_tx.send(1);
      continue;
    }
    WsEvent& ev = std::get<1>(*next);
    liveness->heard(clock.steady_now());
    switch (ev.kind) {
      case WsEvent::Kind::Text: {
        Status s = co_await handle_signaling_message(std::move(ev.payload), app, context, manager, clock);
        if (!s) {
          end = s.error();
        } else {
          // Nothing was read while the message was handled: the server's answers to a
          // ping may be waiting unread, so its time starts again.
          liveness->heard(clock.steady_now());
          permit_tx.send(1);
        }
        break;
      }
      case WsEvent::Kind::Ping: {
        Status s = co_await conn->write_pong(std::move(ev.payload));
        if (!s) end = fmt::format("pong: {}", s.error());
        break;
      }
      case WsEvent::Kind::Pong:
      case WsEvent::Kind::Binary:
        break;
      case WsEvent::Kind::Close:
        end = fmt::format("sunucu kapattı: {}", ev.payload);
        break;
      case WsEvent::Kind::End:
        end = "bağlantı kapandı";
        break;
      case WsEvent::Kind::Error:
        end = fmt::format("okuma: {}", ev.payload);
        break;
    }
  }
  events_rx.close();
  conn->on_control_frame({});
  co_return end;
}

awaitable<std::string> session_body(AppHandle app, std::shared_ptr<SignalingContext> context,
                                    std::shared_ptr<WsConnector> connector, Clock& clock, KeepAliveTimings timings) {
  const std::string url = context->target.url;
  log::info(log::target::kSignaling, "signaling bağlanıyor: {}", log::outside(url));

  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await connector->connect(executor, url);
  if (!connected) co_return connected.error();
  std::shared_ptr<WsConnection> conn = std::move(*connected);

  auto queue = make_unbounded<Json>();
  auto outgoing = std::make_shared<UnboundedReceiver<Json>>(std::move(queue.second));
  auto manager = new_session_manager(app, context, std::move(queue.first));
  if (!manager) {
    conn->shut();
    co_return std::string("viewer sessions are not available in this build");
  }
  {
    std::shared_ptr<SessionManager> previous;
    {
      auto slot = co_await context->manager_slot->write();
      previous = std::exchange(*slot, manager);
    }
  }

  std::string end;
  Status s = co_await conn->write_text(signaling::register_frame(*context));
  if (!s) {
    end = fmt::format("register gönderilemedi: {}", s.error());
  } else {
    (void)emit_agent_status_event(
        app, build_agent_status(*context, connection_word::kRegistering, status_detail::kRegistering, {}));
    end = co_await serve(app, context, manager, conn, outgoing, clock, timings);
  }

  // Nothing more goes out: values still queued, and any queued from now on, are dropped.
  outgoing->close();
  co_await session_services(app)->end_connection(manager);
  {
    std::shared_ptr<SessionManager> published;
    {
      auto slot = co_await context->manager_slot->write();
      published = std::exchange(*slot, nullptr);
    }
  }
  conn->shut();
  co_return end;
}

}  // namespace

awaitable<std::string> run_signaling_session_with(AppHandle app, std::shared_ptr<SignalingContext> context,
                                                  std::shared_ptr<WsConnector> connector, Clock& clock,
                                                  KeepAliveTimings timings) {
  // One strand per connection: the reader, the forwarder, the keep-alive watch and the
  // loop never run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, session_body(std::move(app), std::move(context), std::move(connector), clock, timings),
      asio::use_awaitable);
}

awaitable<std::string> run_signaling_session(AppHandle app, std::shared_ptr<SignalingContext> context) {
  co_return co_await run_signaling_session_with(std::move(app), std::move(context), make_beast_connector(),
                                                real_clock());
}

}  // namespace quelbrin
