#pragma once
// The part of a data channel that both implementations share: the open/closed state with
// its waiters, and the in-order hand-off of received messages to one handler task.
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "webrtc/peer.hpp"

namespace quelbrin::webrtc {

class ChannelInbox : public std::enable_shared_from_this<ChannelInbox> {
 public:
  explicit ChannelInbox(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Any thread. Messages queued before a handler is set wait for it.
  void deliver(ChannelMessage message);
  void set_handler(MessageHandler handler);
  void mark_open();
  // Also drops the handler and every queued message.
  void mark_closed();
  bool is_open() const;
  boost::asio::awaitable<bool> opened();

 private:
  void pump_locked(std::unique_lock<std::mutex>& lk);

  boost::asio::any_io_executor executor_;
  mutable std::mutex mu_;
  bool open_ = false;
  bool closed_ = false;
  bool running_ = false;
  std::shared_ptr<MessageHandler> handler_;
  std::deque<ChannelMessage> queue_;
  std::vector<Wakeup> open_waiters_;
};

}  // namespace quelbrin::webrtc
