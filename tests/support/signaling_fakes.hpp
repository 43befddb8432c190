#pragma once
// Stand-ins around the signaling connection: a scripted WebSocket server, a session
// manager and an updater that record what they were asked, and a fixture that wires them
// to a runtime, a fake shell and a manual clock.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/services.hpp"
#include "core/signaling_context.hpp"
#include "support/fake_shell.hpp"
#include "support/scratch.hpp"
#include "session/session_manager.hpp"
#include "session/session_services.hpp"
#include "support/eventually.hpp"
#include "support/run_on.hpp"
#include "signaling/ws_transport.hpp"
#include "update/result_files.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace quelbrin::testing {

struct FakeSessions final : SessionServices {
  struct Call {
    std::string what;  // "signal", "end", "hung_up", "end_all", "offer", "timeout"
    std::string viewer;
    bool hangup = false;
    Json data;
    // "end_all" only, which manager it was given: for its identity, not held (the manager
    // reaches these fakes through its app, and holding it would keep both alive).
    const SessionManager* manager = nullptr;
  };
  std::mutex mu;
  std::vector<Call> calls;

  void record(Call c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::vector<Call> snapshot() {
    std::lock_guard lk(mu);
    return calls;
  }
  boost::asio::awaitable<void> handle_viewer_signal(std::shared_ptr<SessionManager>, std::string from,
                                                    Json data) override {
    record({"signal", std::move(from), false, std::move(data), nullptr});
    co_return;
  }
  boost::asio::awaitable<void> end_viewer_session(std::shared_ptr<SessionManager>, std::string viewer,
                                                  bool hangup) override {
    record({"end", std::move(viewer), hangup, {}, nullptr});
    co_return;
  }
  boost::asio::awaitable<void> viewer_hung_up(std::shared_ptr<SessionManager>, std::string viewer) override {
    record({"hung_up", std::move(viewer), false, {}, nullptr});
    co_return;
  }
  boost::asio::awaitable<void> end_all_sessions(std::shared_ptr<SessionManager> manager, bool hangup) override {
    record({"end_all", "", hangup, {}, manager.get()});
    co_return;
  }
  void start_screen_offer(std::shared_ptr<SessionManager>, std::string viewer) override {
    record({"offer", std::move(viewer), false, {}, nullptr});
  }
  void start_consent_timeout(std::shared_ptr<SessionManager>, std::string viewer) override {
    record({"timeout", std::move(viewer), false, {}, {}});
  }
};

struct FakeUpdates final : UpdateServices {
  struct Call {
    std::string what;  // "check" or "apply"
    UpdateRequest request;
    UpdateOffer offer;
    Clock::SteadyTime at;
  };
  explicit FakeUpdates(Clock& c) : clock(c) {}
  Clock& clock;
  std::mutex mu;
  std::vector<Call> calls;

  std::vector<Call> snapshot() {
    std::lock_guard lk(mu);
    return calls;
  }
  // How long a check runs on the manual clock; none: it ends at once.
  std::optional<Clock::Duration> check_takes;

  // Runs (on the runtime's thread) once the check's time is up, before it ends.
  std::function<void()> before_check_ends;

  boost::asio::awaitable<void> check_for_update(UpdateRequest request) override {
    record("check", std::move(request), {});
    if (check_takes) co_await clock.sleep(*check_takes);
    if (before_check_ends) before_check_ends();
  }
  boost::asio::awaitable<void> apply_update(UpdateRequest request, UpdateOffer offer) override {
    record("apply", std::move(request), std::move(offer));
    co_return;
  }
  // The real report: the registration tests read what it sends.
  void report_applied_update(const std::filesystem::path& dir, const std::string& device_id,
                             const std::string& own_version, const SignalSender& tx) override {
    update::report_pending_update_result(dir, device_id, own_version, tx);
  }

 private:
  // The fake is itself held by the app's state registry: a kept app handle would hold that
  // registry in turn, and neither would ever be freed.
  void record(std::string what, UpdateRequest request, UpdateOffer offer) {
    request.app = {};
    std::lock_guard lk(mu);
    calls.push_back({std::move(what), std::move(request), std::move(offer), clock.steady_now()});
  }
};

// The server side of one scripted connection. Events pushed with `send` reach the agent in
// order; the agent's writes are recorded.
struct FakeWsServer {
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::string> pongs;
  int pings = 0;
  // The answer to a ping arrives while the ping is still being written, as on loopback.
  bool answer_pings_at_once = false;
  int fail_write_at = -1;  // index of the text write that fails
  std::string fail_text = "broken pipe";
  bool shut = false;
  std::function<void()> on_first_write;
  UnboundedSender<WsEvent> to_agent;
  std::optional<UnboundedReceiver<WsEvent>> agent_rx;

  FakeWsServer() {
    auto [tx, rx] = make_unbounded<WsEvent>();
    to_agent = std::move(tx);
    agent_rx.emplace(std::move(rx));
  }
  void send(WsEvent::Kind kind, std::string payload = {}) { to_agent.send(WsEvent{kind, std::move(payload)}); }
  std::vector<std::string> written() {
    std::lock_guard lk(mu);
    return texts;
  }
  int pings_written() {
    std::lock_guard lk(mu);
    return pings;
  }
  std::size_t pongs_written() {
    std::lock_guard lk(mu);
    return pongs.size();
  }
};

class FakeWsConnection final : public WsConnection {
 public:
  FakeWsConnection(std::shared_ptr<FakeWsServer> server, UnboundedReceiver<WsEvent> rx)
      : server_(std::move(server)), rx_(std::move(rx)) {}
  boost::asio::awaitable<WsEvent> read() override {
    auto ev = co_await rx_.recv();
    co_return ev ? std::move(*ev) : WsEvent{WsEvent::Kind::End, {}};
  }
  boost::asio::awaitable<Status> write_text(std::string text) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(server_->mu);
      if (server_->shut) co_return make_error("socket closed");
      if (static_cast<int>(server_->texts.size()) == server_->fail_write_at) {
        server_->fail_write_at = -1;
        server_->texts.push_back("<failed>");
        co_return make_error(server_->fail_text);
      }
      server_->texts.push_back(std::move(text));
      if (server_->texts.size() == 1) hook = std::move(server_->on_first_write);
    }
    if (hook) hook();
    co_return Status{};
  }
  boost::asio::awaitable<Status> write_pong(std::string payload) override {
    std::lock_guard lk(server_->mu);
    server_->pongs.push_back(std::move(payload));
    co_return Status{};
  }
  boost::asio::awaitable<Status> write_ping(std::string) override {
    bool answer = false;
    {
      std::lock_guard lk(server_->mu);
      ++server_->pings;
      answer = server_->answer_pings_at_once;
    }
    if (answer && heard_) heard_();
    co_return Status{};
  }
  // Other pongs of the scripted server come through `read`.
  void on_control_frame(std::function<void()> heard) override { heard_ = std::move(heard); }
  void shut() override {
    {
      std::lock_guard lk(server_->mu);
      server_->shut = true;
    }
    rx_.close();
  }

 private:
  std::shared_ptr<FakeWsServer> server_;
  UnboundedReceiver<WsEvent> rx_;
  std::function<void()> heard_;
};

class FakeConnector final : public WsConnector {
 public:
  std::shared_ptr<FakeWsServer> server = std::make_shared<FakeWsServer>();
  std::string connect_error;  // non-empty: the connect fails with it
  std::vector<std::string> urls;

  boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> connect(boost::asio::any_io_executor,
                                                                        std::string url) override {
    urls.push_back(url);
    if (!connect_error.empty()) co_return make_error(connect_error);
    auto rx = std::move(*server->agent_rx);
    server->agent_rx.reset();
    co_return std::shared_ptr<WsConnection>(std::make_shared<FakeWsConnection>(server, std::move(rx)));
  }
};

// The register message of the rig's agent: the first text on every connection.
inline constexpr const char* kRigRegister =
    R"({"deviceId":"123456789","hostname":"desk-1","platform":"linux","type":"register","version":"0.5.2"})";

// An app with a fake shell, fake sessions and updates, a context and a manual clock.
struct SignalingRig {
  Runtime rt{2, 1};
  ManualClock clock;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  AppHandle app{shell, std::make_shared<StateRegistry>(), &rt};
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>(clock);
  ScratchDir config;
  std::shared_ptr<SignalingContext> context;

  explicit SignalingRig(std::string url = "wss://relay.test/ws", unsigned blocking_threads = 1)
      : rt(2, blocking_threads) {
    SignalingTarget target;
    target.url = std::move(url);
    target.source = target_source::kPreferred;
    target.tls_insecure = true;
    context = make_signaling_context("123456789", "desk-1", target, config.path());
    register_session_services(app, sessions);
    register_update_services(app, updates);
    register_manager_access(app, make_manager_access());
  }
  ~SignalingRig() { rt.stop(); }

  std::shared_ptr<SessionManager> published() {
    auto slot = context->manager_slot->try_read();
    return slot ? **slot : nullptr;
  }
};

}  // namespace quelbrin::testing
