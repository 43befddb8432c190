#pragma once
// Self-update's HTTP and file work runs on the runtime's blocking pool.
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"

namespace quelbrin::update {

// Without a runtime (never in the agent) `f` runs where it is.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_blocking_pool(const AppHandle& app, F f) {
  if (!app.runtime) co_return f();
  auto job = app.runtime->spawn_blocking(std::move(f));
  co_return co_await std::move(job);
}

}  // namespace quelbrin::update
