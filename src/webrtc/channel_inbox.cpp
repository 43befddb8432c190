#include "webrtc/channel_inbox.hpp"

#include "util/log.hpp"
#include "util/spawn.hpp"

namespace quelbrin::webrtc {

void ChannelInbox::deliver(ChannelMessage message) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  queued_bytes_ += message.bytes.size();
  queue_.push_back(std::move(message));
  bool first_drop = false;
  // The newest message is always kept, however large.
  while (queue_.size() > 1 && (queue_.size() > max_messages_ || queued_bytes_ > max_bytes_)) {
    queued_bytes_ -= queue_.front().bytes.size();
    queue_.pop_front();
    first_drop = first_drop || !overflowing_;
    overflowing_ = true;
  }
  pump_locked(lk);
  if (first_drop) {
    lk.unlock();
    log::warn(log::target::kWebRtcSession, "kanal {} işleyicisi geride kaldı: en eski mesajlar atılıyor", label_);
  }
}

void ChannelInbox::set_handler(MessageHandler handler) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  handler_ = std::make_shared<MessageHandler>(std::move(handler));
  pump_locked(lk);
}

void ChannelInbox::pump_locked(std::unique_lock<std::mutex>&) {
  if (running_ || !handler_ || queue_.empty()) return;
  running_ = true;
  auto self = shared_from_this();
  spawn_task(
      executor_, "channel-inbox",
      [self]() -> boost::asio::awaitable<void> {
        for (;;) {
          ChannelMessage m;
          std::shared_ptr<MessageHandler> h;
          {
            std::lock_guard lk(self->mu_);
            if (self->queue_.empty() || !self->handler_) {
              self->running_ = false;
              co_return;
            }
            m = std::move(self->queue_.front());
            self->queue_.pop_front();
            self->queued_bytes_ -= m.bytes.size();
            if (self->queue_.empty()) self->overflowing_ = false;
            h = self->handler_;
          }
          co_await (*h)(m);
        }
      });
}

void ChannelInbox::mark_open() {
  std::vector<Wakeup> w;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    open_ = true;
    w.swap(open_waiters_);
  }
  for (auto& f : w) f();
}

void ChannelInbox::mark_closed() {
  std::vector<Wakeup> w;
  std::shared_ptr<MessageHandler> h;
  std::deque<ChannelMessage> q;
  {
    std::lock_guard lk(mu_);
    open_ = false;
    closed_ = true;
    w.swap(open_waiters_);
    h = std::move(handler_);
    q.swap(queue_);
    queued_bytes_ = 0;
  }
  for (auto& f : w) f();
}

bool ChannelInbox::is_open() const {
  std::lock_guard lk(mu_);
  return open_;
}

boost::asio::awaitable<bool> ChannelInbox::opened() {
  auto keep = shared_from_this();
  // A plain pointer, `keep` holding the inbox (coroutine rule 2 in the README).
  co_await async_wait_for_wakeup([self = keep.get()](Wakeup w) {
    std::unique_lock lk(self->mu_);
    if (self->open_ || self->closed_) {
      lk.unlock();
      w();
      return;
    }
    self->open_waiters_.push_back(std::move(w));
  });
  std::lock_guard lk(mu_);
  co_return open_;
}

}  // namespace quelbrin::webrtc
