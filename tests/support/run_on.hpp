#pragma once
// Runs a coroutine on a runtime from a test's thread and waits for its end.
#include <chrono>
#include <concepts>
#include <cstdlib>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "util/runtime.hpp"

namespace quelbrin::testing {

inline constexpr std::chrono::seconds kRunOnBound{30};

namespace detail {

// A task that does not end within the bound still holds the test's locals: the test
// process ends here rather than let it run on over freed ones.
template <class Future>
void await_or_abort(Future& fut, std::chrono::seconds limit) {
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not end within " << limit.count() << " s";
    std::abort();
  }
}

}  // namespace detail

// `body` gives the awaitable to run (a coroutine lambda: it is kept alive for the whole
// run); its result is returned, and an exception it throws is rethrown here.
template <class F>
  requires std::invocable<F&>
auto run_on(Runtime& rt, F body, std::chrono::seconds limit = kRunOnBound) {
  using T = typename std::invoke_result_t<F&>::value_type;
  if constexpr (std::is_void_v<T>) {
    auto fut = boost::asio::co_spawn(rt.executor(), std::move(body), boost::asio::use_future);
    detail::await_or_abort(fut, limit);
    fut.get();
  } else {
    // Through an optional: the future's value need not be default-constructible.
    auto fut = boost::asio::co_spawn(
        rt.executor(),
        [body = std::move(body)]() mutable -> boost::asio::awaitable<std::optional<T>> {
          auto op = body();
          T value = co_await std::move(op);
          co_return std::optional<T>(std::move(value));
        },
        boost::asio::use_future);
    detail::await_or_abort(fut, limit);
    return std::move(*fut.get());
  }
}

// An awaitable already made.
template <class T>
T run_on(Runtime& rt, boost::asio::awaitable<T> task, std::chrono::seconds limit = kRunOnBound) {
  return run_on(rt, [t = std::move(task)]() mutable { return std::move(t); }, limit);
}

}  // namespace quelbrin::testing
