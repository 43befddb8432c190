#pragma once
// The one bridge between "someone else will call this later" and a coroutine that waits.
// `async_wait_for_wakeup(register)` suspends the calling coroutine and hands `register` a
// Wakeup; calling the Wakeup (from any thread, once) resumes the coroutine on its own
// executor. Every async primitive of util/ is built on it.
#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quelbrin {

using Wakeup = std::function<void()>;

template <class Register>
auto async_wait_for_wakeup(Register reg) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [reg = std::move(reg)](auto handler) mutable {
        using H = decltype(handler);
        struct State {
          explicit State(H h) : handler(std::move(h)) {}
          std::atomic<bool> fired{false};
          H handler;
        };
        auto state = std::make_shared<State>(std::move(handler));
        reg(Wakeup([state] {
          if (state->fired.exchange(true)) return;  // a second call is a no-op
          auto ex = boost::asio::get_associated_executor(state->handler);
          boost::asio::post(ex, std::move(state->handler));
        }));
      },
      boost::asio::use_awaitable);
}

}  // namespace quelbrin
