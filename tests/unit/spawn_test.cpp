#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "util/panic.hpp"
#include "util/spawn.hpp"

namespace quelbrin {
namespace {

// An exception that escapes a task of its own is reported under the task's name, the way
// a thread's is, whether the task was made before or is a coroutine lambda; a task that
// ends normally reports nothing.
TEST(SpawnTask, AnEscapingExceptionReachesThePanicHookUnderTheTaskName) {
  std::vector<PanicInfo> seen;
  set_panic_hook([&seen](const PanicInfo& info) { seen.push_back(info); });
  boost::asio::io_context io;
  const int limit = 3;

  spawn_task(io.get_executor(), "made-before", []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("ilk");
    co_return;
  }());
  spawn_task(io.get_executor(), "with-captures", [limit]() -> boost::asio::awaitable<void> {
    if (limit == 3) fatal("ikinci");
    co_return;
  });
  bool ran = false;
  spawn_task(io.get_executor(), "ends-well", [&ran]() -> boost::asio::awaitable<void> {
    ran = true;
    co_return;
  });
  io.run();

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].thread_name, "made-before");
  EXPECT_EQ(seen[0].message, "ilk");
  EXPECT_EQ(seen[1].thread_name, "with-captures");
  EXPECT_EQ(seen[1].message, "ikinci");
  EXPECT_NE(seen[1].file.find("spawn_test.cpp"), std::string::npos) << "a fatal error keeps its own place";
  EXPECT_TRUE(ran);

  // Without an executor nothing starts, and nothing is reported.
  bool started = false;
  spawn_task(boost::asio::any_io_executor(), "nowhere", [&started]() -> boost::asio::awaitable<void> {
    started = true;
    co_return;
  });
  EXPECT_FALSE(started);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace quelbrin
