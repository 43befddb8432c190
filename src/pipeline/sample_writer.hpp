#pragma once
// The bridge from the plain encode thread to the asynchronous track write: one task per
// sample, whose outcome comes back on a reply channel the thread waits on in slices.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "pipeline/video_track.hpp"
#include "util/result.hpp"

namespace quelbrin::pipeline {

namespace detail {
struct ReplyState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> outcome;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

// The task's end: sends at most once; dropping it unsent shows as a disconnect.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ReplySender(const ReplySender&) = delete;
  ~ReplySender();
  // False when the receiver is gone; the outcome is then dropped.
  bool send(Status outcome);

 private:
  std::shared_ptr<detail::ReplyState> s_;
};

class ReplyReceiver {
 public:
  struct Pending {};
  struct Disconnected {};
  using Outcome = std::variant<Status, Pending, Disconnected>;

  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState> s) : s_(std::move(s)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ~ReplyReceiver();
  // Waits up to `slice`: the outcome, Pending when none came yet, Disconnected when the
  // sender went away without one.
  Outcome wait_for(std::chrono::milliseconds slice);

 private:
  std::shared_ptr<detail::ReplyState> s_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

// Exactly one write of the sample; the outcome goes to `reply`. No time limit, retry or
// log line of its own.
boost::asio::awaitable<void> send_sample_task(std::shared_ptr<VideoTrack> track, EncodedSample sample,
                                              ReplySender reply);

}  // namespace quelbrin::pipeline
