#pragma once
// The video track's RTP sender on webrtcbin: the viewer's RTCP for the track, bounded, and
// the hook its keyframe requests reach.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "webrtc/peer.hpp"
#include "webrtc/rtcp_queue.hpp"

namespace quelbrin::webrtc::gst {

// The keyframe hook the track's pad probe calls, set through the sender.
struct TrackHook {
  std::mutex mu;
  std::function<void()> on_keyframe;
};

class GstVideoSender final : public VideoSender {
 public:
  explicit GstVideoSender(std::shared_ptr<TrackHook> hook) : hook_(std::move(hook)) {}
  void push(std::vector<std::uint8_t> d) { queue_.push(std::move(d)); }
  void shut() { queue_.shut(); }
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_rtcp() override { co_return co_await queue_.read(); }
  void set_keyframe_hook(std::function<void()> hook) override {
    std::lock_guard lk(hook_->mu);
    hook_->on_keyframe = std::move(hook);
  }

 private:
  std::shared_ptr<TrackHook> hook_;
  RtcpQueue queue_;
};

}  // namespace quelbrin::webrtc::gst
