#include "webrtc/rtcp_queue.hpp"

#include "util/log.hpp"

namespace quelbrin::webrtc {

void RtcpQueue::push(std::vector<std::uint8_t> datagram) {
  Wakeup w;
  bool first_drop = false;
  {
    std::lock_guard lk(mu_);
    if (shut_) return;
    if (datagrams_.size() >= max_) {
      datagrams_.pop_front();
      ++dropped_;
      first_drop = !overflowing_;
      overflowing_ = true;
    }
    datagrams_.push_back(std::move(datagram));
    w = std::move(reader_);
  }
  if (first_drop) {
    log::warn(log::target::kWebRtcSession, "RTCP kuyruğu dolu ({} paket): en eskiler atılıyor", max_);
  }
  if (w) w();
}

void RtcpQueue::shut() {
  Wakeup w;
  std::deque<std::vector<std::uint8_t>> dropped;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    dropped.swap(datagrams_);
    w = std::move(reader_);
  }
  if (w) w();
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> RtcpQueue::read() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (shut_) co_return make_error("rtcp: sender closed");
      if (!datagrams_.empty()) {
        std::vector<std::uint8_t> d = std::move(datagrams_.front());
        datagrams_.pop_front();
        if (datagrams_.empty()) overflowing_ = false;
        co_return std::move(d);
      }
    }
    auto* self = this;  // coroutine rule 2 in the README
    co_await async_wait_for_wakeup([self](Wakeup w) {
      std::unique_lock lk(self->mu_);
      if (self->shut_ || !self->datagrams_.empty()) {
        lk.unlock();
        w();
        return;
      }
      self->reader_ = std::move(w);
    });
  }
}

std::size_t RtcpQueue::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

}  // namespace quelbrin::webrtc
