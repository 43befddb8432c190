#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/run_on.hpp"

#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace quelbrin {
namespace {

using quelbrin::testing::run_on;

TEST(AsyncMutex, ExcludesAndHandsOverInOrder) {
  Runtime rt(4, 1);
  AsyncMutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(m.try_lock().has_value()) << "try_lock must not succeed while held";

  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(asio::co_spawn(
        rt.executor(),
        [&m, i]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          g->push_back(i);
        },
        asio::use_future));
    // Queue them one after the other so the order is known.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (m.waiting() != static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(m.waiting(), static_cast<std::size_t>(i + 1));
  }
  (*held)->push_back(-1);
  held.reset();
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, (std::vector<int>{-1, 0, 1, 2}));
}

TEST(AsyncMutex, ManyTasksNeverOverlap) {
  Runtime rt(4, 1);
  AsyncMutex<int> m;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 200; ++i) {
    fs.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          if (inside.fetch_add(1) != 0) overlaps++;
          ++*g;
          inside.fetch_sub(1);
        },
        asio::use_future));
  }
  for (auto& f : fs) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(**m.try_lock(), 200);
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  Runtime rt(2, 1);
  AsyncRwLock<int> l(7);
  {
    auto r1 = l.try_read();
    auto r2 = l.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(**r1, 7);
    EXPECT_FALSE(l.try_write().has_value());
  }
  auto w = l.try_write();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(l.try_read().has_value()) << "a busy lock reads as busy, never blocks";
  auto reader = asio::co_spawn(
      rt.executor(), [&]() -> asio::awaitable<int> { co_return *co_await l.read(); }, asio::use_future);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout);
  **w = 9;
  w.reset();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 9);
}

TEST(Oneshot, DeliversValueOrReportsDroppedSender) {
  Runtime rt(2, 1);
  {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("pick"));
    auto got = run_on(rt, [&rx = rx]() -> asio::awaitable<std::optional<std::string>> { co_return co_await rx.recv(); }());
    EXPECT_EQ(got, std::optional<std::string>("pick"));
  }
  {
    auto pair = make_oneshot<int>();
    auto rx = std::move(pair.second);
    auto fut = asio::co_spawn(
        rt.executor(), [&rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); },
        asio::use_future);
    std::this_thread::sleep_for(10ms);
    { auto dropped = std::move(pair.first); }
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Unbounded, KeepsOrderDropsAfterCloseEndsWithSenders) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_unbounded<int>();
  auto tx2 = tx;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(i));
  EXPECT_TRUE(tx2.send(3));
  auto got = run_on(rt, [&rx = rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    for (int i = 0; i < 4; ++i) v.push_back(*co_await rx.recv());
    co_return v;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));

  rx.close();
  EXPECT_FALSE(tx.send(9)) << "a send after close is dropped";
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(rx.finished());

  auto [tx3, rx3] = make_unbounded<int>();
  auto fut = asio::co_spawn(
      rt.executor(), [&rx3 = rx3]() -> asio::awaitable<std::optional<int>> { co_return co_await rx3.recv(); },
      asio::use_future);
  std::this_thread::sleep_for(10ms);
  tx3.reset();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::nullopt) << "the last sender gone ends the receiver";
}

TEST(Unbounded, BlockingReceiveIsBounded) {
  auto [tx, rx] = make_unbounded<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
  std::thread t([tx = tx] { tx.send(5); });
  EXPECT_EQ(rx.recv_for(5s), std::optional<int>(5));
  t.join();
}

TEST(Runtime, BlockingJobsResultsAndFailures) {
  Runtime rt(2, 2);
  int v = run_on(rt, rt.spawn_blocking([] { return 41 + 1; }));
  EXPECT_EQ(v, 42);
  bool threw = run_on(rt, [&]() -> asio::awaitable<bool> {
    try {
      co_await rt.spawn_blocking([] { fatal("disk gone"); });
    } catch (const FatalError& e) {
      co_return std::string(e.message()) == "disk gone";
    }
    co_return false;
  }());
  EXPECT_TRUE(threw);
}

// A kind of job that hangs (a name server or systemctl that never answers) holds only its
// share of the pool: the agent's own jobs still run, several at once, and the hung kind's
// queued jobs all run once it answers again.
TEST(Runtime, AKindThatHangsHoldsOnlyItsShareOfTheBlockingPool) {
  Runtime rt(1, 8);
  unsigned outside = 0;
  for (BlockingKind kind : {BlockingKind::NameLookup, BlockingKind::System}) outside += rt.blocking_limit(kind);
  EXPECT_LT(outside + 1, 8u) << "the agent's own jobs must keep more than one thread";
  EXPECT_EQ(rt.blocking_limit(BlockingKind::Local), 7u);
  for (unsigned threads : {1u, 2u}) {
    Runtime small(1, threads);
    for (BlockingKind kind : {BlockingKind::Local, BlockingKind::NameLookup, BlockingKind::System}) {
      EXPECT_EQ(small.blocking_limit(kind), 1u) << threads;
    }
  }

  struct Kind {
    std::atomic<int> running{0}, most{0};
    std::mutex mu;
    std::vector<int> order;
  };
  Kind lookups, system;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  auto hang = [&](Kind& k, int i) {
    return [&k, i, answered] {
      const int now = ++k.running;
      for (int seen = k.most.load(); now > seen && !k.most.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard lk(k.mu);
        k.order.push_back(i);
      }
      answered.wait();
      --k.running;
    };
  };
  for (int i = 0; i < 16; ++i) {
    rt.post_blocking(BlockingKind::NameLookup, hang(lookups, i));
    rt.post_blocking(BlockingKind::System, hang(system, i));
  }
  ASSERT_TRUE(testing::eventually([&] { return lookups.running == 2 && system.running == 2; }));

  // Four of the agent's own jobs that can only end together: they need four threads at once.
  std::atomic<int> together{0};
  auto own = [&]() -> asio::awaitable<bool> {
    // Built outside the co_await (coroutine rule 1 in the README).
    auto job = rt.spawn_blocking([&] {
      ++together;
      return testing::eventually([&] { return together.load() == 4; });
    });
    co_return co_await std::move(job);
  };
  std::vector<std::future<bool>> mine;
  for (int i = 0; i < 4; ++i) mine.push_back(asio::co_spawn(rt.executor(), own(), asio::use_future));
  for (auto& f : mine) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }

  answer.set_value();
  ASSERT_TRUE(testing::eventually([&] {
    std::scoped_lock lk(lookups.mu, system.mu);
    return lookups.order.size() == 16 && system.order.size() == 16;
  }));
  std::vector<int> every(16);
  for (int i = 0; i < 16; ++i) every[i] = i;
  for (Kind* k : {&lookups, &system}) {
    EXPECT_EQ(k->most.load(), 2);
    std::sort(k->order.begin(), k->order.end());
    EXPECT_EQ(k->order, every) << "a queued job was lost or ran twice";
  }
}

// A job that throws ends alone: its thread and its kind's share are there for the next one.
TEST(Runtime, ABlockingJobThatThrowsGivesItsThreadBack) {
  Runtime rt(1, 1);
  std::atomic<int> reported{0};
  auto previous = take_panic_hook();
  set_panic_hook([&](const PanicInfo&) { ++reported; });
  rt.post_blocking(BlockingKind::System, [] { fatal("systemctl gone"); });
  rt.post_blocking(BlockingKind::System, [] { fatal("systemctl gone again"); });
  bool ran = run_on(rt, rt.spawn_blocking(BlockingKind::System, [] { return true; }));
  set_panic_hook(previous);
  EXPECT_TRUE(ran);
  EXPECT_EQ(reported.load(), 2);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimePasses) {
  Runtime rt(2, 1);
  ManualClock clock;
  std::atomic<int> woke{0};
  auto fut = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> {
        co_await clock.sleep(900s);
        woke = 1;
      },
      asio::use_future);
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock.advance(899s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1s);
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woke.load(), 1);
}

}  // namespace
}  // namespace quelbrin
