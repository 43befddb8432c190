#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "host/input_pipe_server.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/input.hpp"
#include "support/scratch.hpp"

namespace quelbrin::host {
namespace {

using Ops = std::vector<std::string>;
using testing::eventually;

// Feeds `writes` one by one into a reader, ends the stream, and gives what was injected.
Ops read_lines(const std::vector<std::string>& writes, bool* stayed_open = nullptr) {
  auto log = std::make_shared<platform::fake::InputLog>();
  platform::fake::InputSynth synth(log);
  platform::fake::DesktopProbe desktop;
  InputLineReader reader(synth, desktop, [] { return InputBounds{0, 0, 1920, 1080}; });
  bool open = true;
  for (const auto& w : writes) {
    open = reader.feed(w);
    if (!open) break;
  }
  if (open) reader.finish();
  if (stayed_open) *stayed_open = open;
  return log->take();
}

TEST(InputPipeServer, LinesAreAppliedInOrderWhateverTheWritesLookLike) {
  EXPECT_EQ(read_lines({"{\"t\":\"move\",\"x\":0.5,\"y\":0.5}\n{\"t\":\"down\"}\n", "{\"t\":\"u", "p\"}\r\n",
                        "\n\r\n{\n", "42\n\"move\"\n", " { \"x\" : 1 , \"t\" : \"move\" } \n",
                        "{\"t\":\"wheel\",\"dy\":1}"}),
            (Ops{"move 960 540", "move 0 0", "down left", "move 0 0", "up left", "move 1920 0", "wheel_v -120"}));
}

TEST(InputPipeServer, BytesThatAreNotUtf8EndTheConnection) {
  bool open = true;
  EXPECT_EQ(read_lines({"{\"t\":\"move\"}\n{\"t\":\"key\",\"key\":\"\xff\"}\n{\"t\":\"move\"}\n"}, &open),
            Ops{"move 0 0"});
  EXPECT_FALSE(open);
}

// A move line padded with blanks to exactly `length` bytes before its line feed.
std::string move_line(std::size_t length) {
  std::string line = "{\"t\":\"move\"}";
  line.insert(line.size() - 1, length - line.size(), ' ');
  return line;
}

TEST(InputPipeServer, ALineOverTheLimitIsDroppedWithALogAndTheClientClosed) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    Ops applied;
    bool open;
  };
  const std::string at_limit = move_line(kMaxInputLineBytes);
  const std::string over = move_line(kMaxInputLineBytes + 1);
  const std::string chunk(8 * 1024, 'x');
  const std::vector<std::string> endless(16, chunk);  // twice the limit, and never a line feed
  const std::vector<Case> cases = {
      {"at the limit, whole", {at_limit + "\n", "{\"t\":\"down\"}\n"}, {"move 0 0", "move 0 0", "down left"}, true},
      {"at the limit, in pieces", {at_limit.substr(0, 100), at_limit.substr(100) + "\n"}, {"move 0 0"}, true},
      {"over, whole", {"{\"t\":\"move\"}\n" + over + "\n{\"t\":\"down\"}\n"}, {"move 0 0"}, false},
      {"over, in pieces", {over.substr(0, 60000), over.substr(60000) + "\n{\"t\":\"down\"}\n"}, {}, false},
      {"no line feed at all", endless, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    bool open = true;
    EXPECT_EQ(read_lines(c.writes, &open), c.applied);
    EXPECT_EQ(open, c.open);
    EXPECT_EQ(logs.take().find("input satırı çok uzun") != std::string::npos, !c.open);
  }
}

// The worker's input pipe in the test's own pipe folder, served on a thread of its own by
// fake synthesisers, one per client.
class InputPipeServing : public ::testing::Test {
 protected:
  void SetUp() override {
    parts.make_synth = [this] {
      std::lock_guard lk(mu_);
      logs_.push_back(std::make_shared<platform::fake::InputLog>());
      logs_.back()->succeed = [this](const std::string& op) { return !on_op || on_op(op); };
      return std::make_unique<platform::fake::InputSynth>(logs_.back());
    };
    parts.desktop = &desktop;
    parts.rectangle = [] { return InputBounds{0, 0, 100, 100}; };
    parts.clock = &clock;
    parts.keep_going = [this] { return running.load(); };
    parts.slice = std::chrono::milliseconds(10);
    server = std::thread([this] { serve_input_pipe(parts); });
  }
  void TearDown() override {
    running = false;
    server.join();
  }

  platform::Pipe connect() {
    Result<platform::Pipe> pipe = make_error("not tried");
    eventually([&] { return (pipe = platform::open_pipe_client(platform::kInputPipe, false, true)).ok(); });
    EXPECT_TRUE(pipe) << pipe.error();
    return pipe ? std::move(pipe).value() : platform::Pipe();
  }
  static void send(platform::Pipe& p, const std::string& text) { EXPECT_TRUE(p.write_all(text.data(), text.size())); }
  bool served(std::size_t n) {
    std::lock_guard lk(mu_);
    return logs_.size() >= n;
  }
  // What the n-th client served (from 1) injected since the last look.
  Ops taken(std::size_t n) { return served(n) ? log(n).take() : Ops{}; }
  bool released(std::size_t n) {
    if (!served(n)) return false;
    auto& l = log(n);
    std::lock_guard lk(l.mu);
    return l.released;
  }

  platform::fake::DesktopProbe desktop;
  ManualClock clock;
  // Runs inside every injection of every client, on the server's thread; set before the
  // first connection.
  std::function<bool(const std::string&)> on_op;
  InputServerParts parts;
  std::atomic<bool> running{true};
  std::thread server;

 private:
  platform::fake::InputLog& log(std::size_t n) {
    std::lock_guard lk(mu_);
    return *logs_.at(n - 1);
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<platform::fake::InputLog>> logs_;
};

TEST_F(InputPipeServing, WhatAClientLeftPressedIsReleasedWhenItGoes) {
  auto first = connect();
  send(first, "{\"t\":\"key\",\"key\":\"Shift\",\"down\":true}\n{\"t\":\"down\",\"b\":0}\n");
  Ops ops;
  ASSERT_TRUE(eventually([&] {
    for (auto& op : taken(1)) ops.push_back(op);
    return ops.size() == 3;
  }));
  EXPECT_EQ(ops, (Ops{"key 0x10 down", "move 0 0", "down left"}));
  EXPECT_FALSE(released(1));
  first.close();
  EXPECT_TRUE(eventually([&] { return released(1); }));

  // The next client starts with a synthesiser of its own, holding nothing.
  auto second = connect();
  send(second, "{\"t\":\"move\"}\n");
  EXPECT_TRUE(eventually([&] { return !taken(2).empty(); }));
}

TEST_F(InputPipeServing, AnIdleClientGivesWayToTheNextButABusyOneKeepsThePipe) {
  // The clock moves on while the idle client's line is still being injected, as when the
  // server's thread is held there: the line counts from when it came, not from when its
  // injection ended.
  std::atomic<bool> injecting{false};
  std::atomic<bool> moved_on{false};
  on_op = [&](const std::string&) {
    if (injecting.exchange(true)) return true;
    eventually([&] { return moved_on.load(); });
    return true;
  };
  auto idle = connect();
  send(idle, "{\"t\":\"move\"}\n");
  ASSERT_TRUE(eventually([&] { return injecting.load(); }));

  // Its last line came 4 s ago: a newcomer is closed at once and nothing of it is applied.
  clock.advance(std::chrono::seconds(4));
  moved_on = true;
  ASSERT_TRUE(eventually([&] { return !taken(1).empty(); }));
  auto refused = connect();
  // The server may have closed it already, so that even this write fails.
  const std::string line = "{\"t\":\"down\"}\n";
  (void)refused.write_all(line.data(), line.size());
  EXPECT_TRUE(eventually([&] {
    const char nl = '\n';
    return !refused.write_all(&nl, 1);
  })) << "the refused client's connection ended";
  EXPECT_FALSE(served(2));
  EXPECT_FALSE(released(1));

  // Idle for 5 s: the next newcomer is served in its place, and the idle client's keys go up.
  clock.advance(std::chrono::seconds(1));
  auto next = connect();
  send(next, "{\"t\":\"move\",\"x\":1}\n");
  EXPECT_TRUE(eventually([&] { return taken(2) == Ops{"move 100 0"}; }));
  EXPECT_TRUE(released(1));
  EXPECT_TRUE(taken(1).empty());
}

}  // namespace
}  // namespace quelbrin::host
