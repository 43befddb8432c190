#pragma once
// The per-viewer WebRTC session. Only its identity exists so far; the peer connection,
// tracks, channels and pipeline slot join it with the remote-session work.
#include <string>
#include <utility>

namespace quelbrin {

class WebRtcSession {
 public:
  WebRtcSession() = default;
  explicit WebRtcSession(std::string viewer_id) : viewer_id_(std::move(viewer_id)) {}
  const std::string& viewer_id() const { return viewer_id_; }

 private:
  std::string viewer_id_;
};

}  // namespace quelbrin
