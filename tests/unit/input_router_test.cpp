#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/input_router.hpp"
#include "platform/fake/input.hpp"
#include "platform/pipe.hpp"
#include "support/eventually.hpp"
#include "support/scratch.hpp"
#include "util/background_request.hpp"
#include "util/log.hpp"

namespace quelbrin::host {
namespace {

using namespace std::chrono_literals;
using Ops = std::vector<std::string>;

// Records every host call in one list, and the pipe's lines in another.
struct FakeHostState {
  platform::DesktopState state = platform::DesktopState::Active;
  bool worker_listens = true;
  bool pipe_breaks = false;
  Ops calls;
  Ops lines;
};

class FakePipe final : public InputPipe {
 public:
  explicit FakePipe(FakeHostState& s) : s_(s) {}
  ~FakePipe() override { s_.calls.push_back("close"); }
  Status write_all(std::string_view bytes) override {
    if (s_.pipe_breaks) return make_error("Broken pipe (os error 32)");
    s_.lines.emplace_back(bytes);
    return {};
  }

 private:
  FakeHostState& s_;
};

class FakeHost final : public InputHost {
 public:
  explicit FakeHost(FakeHostState& s) : s_(s) {}
  platform::DesktopState current_desktop_state() override {
    s_.calls.push_back("state");
    return s_.state;
  }
  bool attach_input_desktop() override {
    s_.calls.push_back("attach");
    return true;
  }
  Status request_secure_worker() override {
    s_.calls.push_back("request");
    return make_error("servis pipe yok");
  }
  Result<std::unique_ptr<InputPipe>> open_input_pipe() override {
    s_.calls.push_back("open");
    if (!s_.worker_listens) return make_error("pipe busy");
    return std::unique_ptr<InputPipe>(std::make_unique<FakePipe>(s_));
  }

 private:
  FakeHostState& s_;
};

class InputRouterTest : public ::testing::Test {
 protected:
  void send(const std::string& event) { router.dispatch(synth, Json::parse(event), bounds); }
  Ops calls() { return std::exchange(host_state.calls, {}); }

  ManualClock clock;
  FakeHostState host_state;
  FakeHost host{host_state};
  std::shared_ptr<platform::fake::InputLog> injected = std::make_shared<platform::fake::InputLog>();
  platform::fake::InputSynth synth{injected};
  SharedInputBounds bounds;
  InputRouter router{host, clock};
};

TEST_F(InputRouterTest, FirstEventChecksAndAttachesAtOnceThenBothAreThrottled) {
  bounds.value = {100, 50, 1000, 500};
  send(R"({"t":"move","x":0.5,"y":0.5})");
  EXPECT_EQ(calls(), (Ops{"state", "attach"}));
  EXPECT_EQ(injected->take(), Ops{"move 600 300"});

  clock.advance(249ms);
  send(R"({"t":"move","x":0,"y":0})");
  EXPECT_EQ(calls(), Ops{});
  clock.advance(1ms);
  send(R"({"t":"move","x":0,"y":0})");
  EXPECT_EQ(calls(), Ops{"state"});
  clock.advance(50ms);
  send(R"({"t":"move","x":0,"y":0})");
  EXPECT_EQ(calls(), Ops{"attach"});
  EXPECT_EQ(injected->take().size(), 3U);
}

TEST_F(InputRouterTest, ANotActiveDesktopSendsEventsUnchangedToThePipeAndUnlockReturnsToDirect) {
  host_state.state = platform::DesktopState::Locked;
  send(R"({"y":0.25, "t":"down", "x":1})");
  EXPECT_EQ(calls(), (Ops{"state", "request", "open"}));
  EXPECT_EQ(host_state.lines, Ops{"{\"t\":\"down\",\"x\":1,\"y\":0.25}\n"});
  EXPECT_TRUE(router.pipe_open());

  // Every event re-checks a desktop that was not active; the open pipe is reused.
  send(R"({"t":"up"})");
  EXPECT_EQ(calls(), Ops{"state"});
  EXPECT_EQ(host_state.lines.size(), 2U);
  EXPECT_EQ(injected->take(), Ops{});

  host_state.state = platform::DesktopState::Active;
  send(R"({"t":"move"})");
  EXPECT_EQ(calls(), (Ops{"state", "close", "attach"}));
  EXPECT_FALSE(router.pipe_open());
  EXPECT_EQ(injected->take(), Ops{"move 0 0"});
}

TEST_F(InputRouterTest, WithoutAWorkerEventsGoStraightOnAndTheWorkerIsAskedAtMostEveryTwoWholeSeconds) {
  host_state.state = platform::DesktopState::Secure;
  host_state.worker_listens = false;
  send(R"({"t":"move"})");
  EXPECT_EQ(calls(), (Ops{"state", "request", "open", "attach"}));
  clock.advance(1999ms);
  send(R"({"t":"move"})");
  EXPECT_EQ(calls(), (Ops{"state", "open", "attach"}));
  clock.advance(1ms);
  send(R"({"t":"move"})");
  EXPECT_EQ(calls(), (Ops{"state", "request", "open"}));
  // A blanked or locked X screen still takes the user's own input: nothing is lost.
  EXPECT_EQ(injected->take(), (Ops{"move 0 0", "move 0 0", "move 0 0"}));
  // Once the worker listens, the events go to it.
  host_state.worker_listens = true;
  send(R"({"t":"key","key":"a","down":true})");
  EXPECT_EQ(calls(), (Ops{"state", "open"}));
  EXPECT_EQ(host_state.lines, Ops{"{\"down\":true,\"key\":\"a\",\"t\":\"key\"}\n"});
  EXPECT_EQ(injected->take(), Ops{});
}

TEST_F(InputRouterTest, InjectionsThatStandInForAMissingWorkerNeverSwitchTheFallbackOn) {
  host_state.state = platform::DesktopState::Locked;
  host_state.worker_listens = false;
  injected->succeed = [](const std::string&) { return false; };
  for (int i = 0; i < 5; ++i) send(R"({"t":"move"})");
  EXPECT_EQ(injected->take().size(), 5U);
  EXPECT_EQ(router.failures(), 0U);
  EXPECT_FALSE(router.fallback());
}

TEST_F(InputRouterTest, ABrokenPipeLosesTheEventAndTheNextEventReopens) {
  host_state.state = platform::DesktopState::Locked;
  host_state.pipe_breaks = true;
  send(R"({"t":"move"})");
  EXPECT_EQ(calls(), (Ops{"state", "request", "open", "close"}));
  EXPECT_FALSE(router.pipe_open());
  host_state.pipe_breaks = false;
  send(R"({"t":"move"})");
  EXPECT_EQ(calls(), (Ops{"state", "open"}));
  EXPECT_EQ(host_state.lines.size(), 1U);
}

TEST_F(InputRouterTest, ThreeFailuresInARowUseThePipeForFiveSeconds) {
  testing::LogCapture logs;
  injected->succeed = [](const std::string&) { return false; };
  send(R"({"t":"move"})");
  send(R"({"t":"move"})");
  EXPECT_FALSE(router.fallback());
  send(R"({"t":"move"})");
  EXPECT_TRUE(router.fallback());
  EXPECT_NE(logs.take().find("WARN"), std::string::npos);
  // Every failure re-attaches at once.
  EXPECT_EQ(calls(), (Ops{"state", "attach", "attach", "attach"}));
  EXPECT_EQ(injected->take().size(), 3U);

  injected->succeed = {};
  clock.advance(4999ms);
  send(R"({"t":"move"})");
  EXPECT_EQ(injected->take(), Ops{});
  EXPECT_EQ(host_state.lines.size(), 1U);
  clock.advance(1ms);
  send(R"({"t":"move"})");
  EXPECT_FALSE(router.fallback());
  EXPECT_EQ(router.failures(), 0U);
  EXPECT_EQ(injected->take(), Ops{"move 0 0"});
  EXPECT_FALSE(router.pipe_open());
}

TEST_F(InputRouterTest, ASuccessBetweenFailuresResetsTheCount) {
  bool fail = true;
  injected->succeed = [&](const std::string&) { return !fail; };
  for (bool f : {true, false, true, true}) {
    fail = f;
    send(R"({"t":"move"})");
  }
  EXPECT_FALSE(router.fallback());
  EXPECT_EQ(router.failures(), 2U);
  // Ignored events are not failures.
  send(R"({"t":"nothing"})");
  EXPECT_EQ(router.failures(), 0U);
}

TEST_F(InputRouterTest, MalformedEventsAreDroppedWithALogAndNeverCountAsFailures) {
  testing::LogCapture logs;
  injected->succeed = [](const std::string&) { return false; };
  for (const char* e : {"{}", "[1,2]", "\"move\"", "3.5", "null", R"({"t":5})", R"({"t":{"t":"move"}})"}) {
    send(e);
    EXPECT_NE(logs.take().find("girdi olayı yok sayıldı"), std::string::npos) << e;
  }
  EXPECT_EQ(router.failures(), 0U);
  EXPECT_EQ(injected->take(), Ops{});
}

Ops delivered_after_queueing(const std::vector<const char*>& events, std::size_t max_events = kInputQueueMaxEvents,
                             std::size_t max_bytes = kInputQueueMaxBytes) {
  auto [tx, rx] = make_input_queue(max_events, max_bytes);
  for (const char* e : events) tx.send(Json::parse(e));
  tx.reset();
  Ops out;
  drain_input_channel(rx, [&](const Json& e) { out.push_back(json::compact(e)); });
  return out;
}

TEST(InputThreadChannel, QueuedMovesCollapseToTheNewestAndEverythingElseKeepsItsOrder) {
  EXPECT_EQ(delivered_after_queueing({R"({"t":"move","x":1})", R"({"t":"move","x":2})", R"({"t":"down"})",
                                      R"({"t":"move","x":3})", R"({"t":"move","x":4})"}),
            (Ops{R"({"t":"move","x":2})", R"({"t":"down"})", R"({"t":"move","x":4})"}));
  // Only objects whose "t" is the text "move" collapse.
  EXPECT_EQ(delivered_after_queueing({R"({"t":"wheel"})", R"({"t":"wheel"})", R"("move")", R"("move")",
                                      R"({"t":["move"]})", R"({"t":"move"})"}),
            (Ops{R"({"t":"wheel"})", R"({"t":"wheel"})", R"("move")", R"("move")", R"({"t":["move"]})",
                 R"({"t":"move"})"}));
  EXPECT_EQ(delivered_after_queueing({}), Ops{});
}

// A viewer that sends faster than events are injected fills the queue only so far: moves
// still collapse into the newest, any other event past the bound is dropped.
TEST(InputThreadChannel, TheQueueIsBoundedByEventsAndBytes) {
  EXPECT_EQ(delivered_after_queueing({R"({"t":"key","n":1})", R"({"t":"move","x":1})", R"({"t":"move","x":2})",
                                      R"({"t":"key","n":2})", R"({"t":"key","n":3})", R"({"t":"move","x":3})"},
                                     3),
            (Ops{R"({"n":1,"t":"key"})", R"({"t":"move","x":2})", R"({"n":2,"t":"key"})"}));
  const std::string big = R"({"t":"key","pad":")" + std::string(100, 'p') + R"("})";
  EXPECT_EQ(delivered_after_queueing({R"({"t":"key","n":1})", big.c_str(), R"({"t":"key","n":2})"}, 100, 64),
            (Ops{R"({"n":1,"t":"key"})", R"({"n":2,"t":"key"})"}));
  auto [tx, rx] = make_input_queue(2);
  EXPECT_TRUE(tx.send(Json::parse(R"({"t":"up"})")));
  EXPECT_TRUE(tx.send(Json::parse(R"({"t":"up"})")));
  EXPECT_FALSE(tx.send(Json::parse(R"({"t":"up"})")));
  ASSERT_TRUE(rx.try_recv());
  EXPECT_TRUE(tx.send(Json::parse(R"({"t":"up"})"))) << "room again once the thread took one";
}

TEST(InputThreadChannel, ADiscardDropsWhatIsQueuedAndEverythingLater) {
  auto [tx, rx] = make_input_queue();
  tx.send(Json::parse(R"({"t":"key","n":1})"));
  tx.discarder()();
  EXPECT_FALSE(tx.send(Json::parse(R"({"t":"key","n":2})")));
  EXPECT_EQ(rx.queued(), 0u);
  EXPECT_TRUE(rx.finished()) << "while a sender still exists";
  Ops out;
  drain_input_channel(rx, [&](const Json& e) { out.push_back(json::compact(e)); });
  EXPECT_EQ(out, Ops{});
}

// The session's close discards the queue while the thread is busy injecting: the backlog
// is never typed, and the thread ends with the senders still alive.
TEST(InputThread, ADiscardEndsTheInputBeforeTheBacklog) {
  auto injected = std::make_shared<platform::fake::InputLog>();
  std::promise<void> busy;
  std::promise<void> go_on;
  std::shared_future<void> go = go_on.get_future().share();
  std::atomic<bool> first{true};
  injected->succeed = [&](const std::string&) {
    if (first.exchange(false)) {
      busy.set_value();
      go.wait();
    }
    return true;
  };
  FakeHostState host_state;
  ManualClock clock;
  InputThreadParts parts;
  parts.make_host = [&] { return std::make_unique<FakeHost>(host_state); };
  parts.make_synth = [&] { return std::make_unique<platform::fake::InputSynth>(injected); };
  parts.clock = &clock;
  auto bounds = std::make_shared<SharedInputBounds>();
  bounds->value = {0, 0, 200, 100};

  auto [tx, rx] = make_input_queue();
  std::thread t([&, rx = std::move(rx)]() mutable { run_input_thread(std::move(rx), bounds, parts); });
  tx.send(Json::parse(R"({"t":"down","b":0})"));
  busy.get_future().wait();
  for (int i = 0; i < 100; ++i) tx.send(Json::parse(R"({"t":"up","b":0})"));
  tx.discarder()();
  go_on.set_value();
  t.join();
  EXPECT_EQ(injected->take(), (Ops{"move 0 0", "down left"})) << "the first event only";
  EXPECT_TRUE(injected->released);
}

TEST(InputThread, RunsUntilTheSendersAreGoneThenReleasesTheSynthesiser) {
  auto injected = std::make_shared<platform::fake::InputLog>();
  FakeHostState host_state;
  ManualClock clock;
  InputThreadParts parts;
  parts.make_host = [&] { return std::make_unique<FakeHost>(host_state); };
  parts.make_synth = [&] { return std::make_unique<platform::fake::InputSynth>(injected); };
  parts.clock = &clock;
  auto bounds = std::make_shared<SharedInputBounds>();
  bounds->value = {0, 0, 200, 100};

  auto [tx, rx] = make_input_queue();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&, rx = std::move(rx)]() mutable {
    run_input_thread(std::move(rx), bounds, parts);
    *done = true;
  });
  tx.send(Json::parse(R"({"t":"move","x":0.5,"y":0.5})"));
  for (int i = 0; i < 500 && injected->take().empty(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(*done);
  tx.reset();
  t.join();
  EXPECT_TRUE(injected->released);
}

TEST(InputWorkerRequest, RunsBesideTheCallerOneAtATime) {
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  {
    BackgroundRequest request([&] {
      ++started;
      testing::eventually([&] { return release.load(); });
      ++done;
    }, log::target::kInput);
    EXPECT_TRUE(request.ask()) << "returns while the request is held";
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 1; }));
    EXPECT_FALSE(request.ask()) << "asks meanwhile are covered by the one under way";
    EXPECT_FALSE(request.ask());
    release = true;
    ASSERT_TRUE(testing::eventually([&] { return done.load() == 1; }));
    ASSERT_TRUE(testing::eventually([&] { return request.ask(); })) << "a new ask once it has ended";
    release = false;
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 2; }));
    release = true;
  }
  EXPECT_EQ(done.load(), 2) << "the end waits for the request under way";
}

TEST(InputWorkerRequest, AServiceThatAcceptsAndNeverAnswersHoldsNoEvent) {
  auto server = platform::create_pipe_server(platform::kServiceCmdPipe, platform::PipeDirection::Duplex);
  ASSERT_TRUE(server.ok()) << server.error();
  std::atomic<int> requests{0};
  std::atomic<bool> let_go{false};
  std::thread service([&] {
    auto conn = server->accept(10'000);
    if (!conn) return;
    char buf[256];
    if (auto n = conn->read_some(buf, sizeof buf, 10'000); n && *n > 0) ++requests;
    testing::eventually([&] { return let_go.load(); });
  });
  auto host = make_system_input_host();
  // Six events while the screen is blanked, each asking: before, each waited for the reply.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) (void)host->request_secure_worker();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(testing::eventually([&] { return requests.load() == 1; }));
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the service's reply bound is 5 s";
  let_go = true;
  service.join();
  host.reset();
}

}  // namespace
}  // namespace quelbrin::host
