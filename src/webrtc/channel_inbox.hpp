#pragma once
// The part of a data channel that both implementations share: the open/closed state with
// its waiters, and the in-order hand-off of received messages to one handler task.
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "webrtc/peer.hpp"

namespace quelbrin::webrtc {

// What may wait for a slow handler (a file chunk being written, a clipboard read) on one
// channel. The stack delivers without asking, so a viewer that outruns the handler would
// grow the queue without end; past either bound the oldest waiting messages are dropped,
// with one log line until the queue has drained.
inline constexpr std::size_t kInboxMaxMessages = 4096;
inline constexpr std::size_t kInboxMaxBytes = 16u << 20;

class ChannelInbox : public std::enable_shared_from_this<ChannelInbox> {
 public:
  explicit ChannelInbox(boost::asio::any_io_executor executor, std::string label = {},
                        std::size_t max_messages = kInboxMaxMessages, std::size_t max_bytes = kInboxMaxBytes)
      : executor_(std::move(executor)), label_(std::move(label)), max_messages_(max_messages), max_bytes_(max_bytes) {}

  // Any thread; never waits. Messages queued before a handler is set wait for it.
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
  const std::string label_;
  const std::size_t max_messages_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::size_t queued_bytes_ = 0;
  bool overflowing_ = false;  // since the queue last drained
  bool open_ = false;
  bool closed_ = false;
  bool running_ = false;
  std::shared_ptr<MessageHandler> handler_;
  std::deque<ChannelMessage> queue_;
  std::vector<Wakeup> open_waiters_;
};

}  // namespace quelbrin::webrtc
