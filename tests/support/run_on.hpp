#pragma once
// Runs a coroutine on a runtime from a test's thread and waits for it to end.
#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "util/runtime.hpp"

namespace quelbrin::testing {

// `body` gives the awaitable to run; the wait is bounded by `limit`.
template <class F>
void run_on(Runtime& rt, F body, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::promise<void> done;
  boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<void> {
        co_await body();
        done.set_value();
      },
      boost::asio::detached);
  ASSERT_EQ(done.get_future().wait_for(limit), std::future_status::ready);
}

}  // namespace quelbrin::testing
