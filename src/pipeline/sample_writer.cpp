#include "pipeline/sample_writer.hpp"

namespace quelbrin::pipeline {

ReplySender::~ReplySender() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    s_->sender_alive = false;
  }
  s_->cv.notify_all();
}

bool ReplySender::send(Status outcome) {
  auto s = std::move(s_);
  if (!s) return false;
  bool delivered = false;
  {
    std::lock_guard lk(s->mu);
    s->sender_alive = false;
    if (s->receiver_alive) {
      s->outcome = std::move(outcome);
      delivered = true;
    }
  }
  s->cv.notify_all();
  return delivered;
}

ReplyReceiver::~ReplyReceiver() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->receiver_alive = false;
}

ReplyReceiver::Outcome ReplyReceiver::wait_for(std::chrono::milliseconds slice) {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, slice, [&] { return s_->outcome.has_value() || !s_->sender_alive; });
  if (s_->outcome) {
    Status out = std::move(*s_->outcome);
    s_->outcome.reset();
    return out;
  }
  if (!s_->sender_alive) return Disconnected{};
  return Pending{};
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto s = std::make_shared<detail::ReplyState>();
  return {ReplySender(s), ReplyReceiver(s)};
}

boost::asio::awaitable<void> send_sample_task(std::shared_ptr<VideoTrack> track, EncodedSample sample,
                                              ReplySender reply) {
  Status outcome = co_await track->write_sample(sample);
  reply.send(std::move(outcome));
}

}  // namespace quelbrin::pipeline
