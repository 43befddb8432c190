#pragma once
// The viewer's RTCP on its way from the transport's receiving thread to the session's RTCP
// reader. The reader starts only with the media and may fall behind a viewer that floods
// it, so the queue keeps the newest kRtcpQueueMax datagrams: older ones are dropped, with
// one log line until the reader has caught up. A late REMB or PLI loses nothing a newer
// one does not say again.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/result.hpp"
#include "util/wakeup.hpp"

namespace quelbrin::webrtc {

inline constexpr std::size_t kRtcpQueueMax = 256;

class RtcpQueue {
 public:
  explicit RtcpQueue(std::size_t max_datagrams = kRtcpQueueMax) : max_(max_datagrams) {}

  // Any thread; never waits.
  void push(std::vector<std::uint8_t> datagram);
  // Drops what is queued; every read from now on fails.
  void shut();
  // The oldest datagram kept; an error once the queue is shut.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read();

  std::size_t dropped() const;

 private:
  const std::size_t max_;
  mutable std::mutex mu_;
  std::deque<std::vector<std::uint8_t>> datagrams_;
  bool shut_ = false;
  bool overflowing_ = false;  // since the last time the reader emptied the queue
  std::size_t dropped_ = 0;
  Wakeup reader_;
};

}  // namespace quelbrin::webrtc
