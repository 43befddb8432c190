#include "webrtc/gst_promise.hpp"

namespace quelbrin::webrtc::gst {

boost::asio::awaitable<PromiseOutcome> await_promise(PromiseWait* w) {
  co_await async_wait_for_wakeup([w](Wakeup wake) {
    std::unique_lock lk(w->mu);
    if (w->done) {
      lk.unlock();
      wake();
      return;
    }
    w->wake = std::move(wake);
  });
  PromiseOutcome out;
  {
    std::lock_guard lk(w->mu);
    out.sdp = w->sdp;
    out.error = w->error;
  }
  co_return out;
}

}  // namespace quelbrin::webrtc::gst
