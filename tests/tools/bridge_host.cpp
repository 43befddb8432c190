// Test program: runs the page bridge with a scripted command handler, so that a browser
// or a socket client can drive the real bridge. Logs go to stderr (debug level); the page
// URL goes only to the URL file ($XDG_RUNTIME_DIR/quelbrin-ui.url). Ends on SIGTERM/SIGINT.
//
// Commands: get_agent_status, echo (args back), echo_later (args back from another thread),
// fail (a rejection), forget (never answered), set_custom_bitrate {kbps: u32},
// emit {event, payload} (sends that event to every page); for the relay picker:
// change_relay (three relays, or the rejection "HTTP 503" once after fail_next_relay_list)
// and select_relay {relayId} ("restart_required" for "a", else "Uygun relay bulunamadı").
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

#include "app/page_bridge.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

using namespace quelbrin;

namespace {

std::atomic<PageBridge*> g_bridge{nullptr};
std::atomic<unsigned> g_status_count{0};
std::atomic<bool> g_fail_relay_list{false};

const char* kRelays =
    R"([{"id":"a","host":"h-a","region":"eu","signaling":"wss://h-a/ws","latencyMs":12,"reachable":true},)"
    R"({"id":"c","host":"","region":"","signaling":"wss://c/ws","latencyMs":null,"reachable":true},)"
    R"({"id":"b","host":"h-b","region":"","signaling":"wss://h-b/ws","latencyMs":80,"reachable":false}])";

std::string agent_status() {
  OrderedJson s;
  s["deviceId"] = "482915736";
  s["signalingUrl"] = "wss://127.0.0.1:8443/ws";
  s["connection"] = "online";
  s["detail"] = "Çevrimiçi — bağlantı bekleniyor";
  s["hostname"] = "test-host";
  s["platform"] = "linux";
  s["version"] = "0.5.2";
  s["relayHost"] = nullptr;
  s["sessions"] = OrderedJson::array();
  s["seq"] = g_status_count.fetch_add(1);
  return json::compact(s);
}

bool handle(const std::string& name, Json args, CommandReply reply) {
  if (name == "get_agent_status") {
    reply.resolve_serialized(agent_status());
  } else if (name == "echo") {
    reply.resolve(args);
  } else if (name == "echo_later") {
    auto t = spawn_thread("echo-later", [args = std::move(args), reply] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reply.resolve(args);
    });
    if (!t) reply.reject(t.error());
  } else if (name == "fail") {
    reply.reject("Bu komut her zaman başarısız olur.");
  } else if (name == "forget") {
    // Dropped unanswered: the bridge must still settle the call.
  } else if (name == "set_custom_bitrate") {
    auto it = args.find("kbps");
    if (it == args.end()) {
      reply.reject(missing_key_text(name, "kbps"));
    } else if (auto kbps = json::get_u32(args, "kbps")) {
      reply.resolve(Json(*kbps));
    } else {
      reply.reject(invalid_args_text(name, "kbps", "işaretsiz 32 bit tam sayı bekleniyordu"));
    }
  } else if (name == "fail_next_relay_list") {
    g_fail_relay_list = true;
    reply.resolve(Json());
  } else if (name == "change_relay") {
    if (g_fail_relay_list.exchange(false)) reply.reject("HTTP 503");
    else reply.resolve_serialized(kRelays);
  } else if (name == "select_relay") {
    if (json::get_string(args, "relayId") == std::optional<std::string>("a")) reply.resolve(Json("restart_required"));
    else reply.reject("Uygun relay bulunamadı");
  } else if (name == "emit") {
    auto event = json::get_string(args, "event");
    if (!event) return reply.reject(missing_key_text(name, "event")), true;
    auto* bridge = g_bridge.load();
    auto st = bridge ? bridge->emit(*event, json::compact(args.value("payload", Json()))) : Status(make_error("no bridge"));
    if (st) reply.resolve(Json());
    else reply.reject(st.error());
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  log::install(std::make_unique<log::Logger>(2, log::Filter::parse("debug"), false, real_clock()));

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto bridge = PageBridge::start(handle);
  if (!bridge) {
    std::fprintf(stderr, "bridge_host: %s\n", bridge.error().c_str());
    return 1;
  }
  g_bridge.store(bridge->get());
  std::printf("port %u\n", static_cast<unsigned>((*bridge)->port()));
  std::fflush(stdout);

  // The status is pushed now and then, as the agent's run loop would.
  const timespec period{0, 250'000'000};
  for (;;) {
    if (sigtimedwait(&stop_signals, nullptr, &period) >= 0) break;
    (void)(*bridge)->emit("agent-status", agent_status());
  }
  g_bridge.store(nullptr);
  (*bridge)->stop();
  return 0;
}
