#pragma once
// The per-viewer WebRTC session as the session manager holds it: the viewer's identity,
// the two rate cells the encode thread reads every frame, and the peer behind it. The
// peer connection itself lives behind ViewerPeer, so the manager can be driven by fakes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "capture/scale.hpp"
#include "capture/screen_list.hpp"
#include "pipeline/cells.hpp"
#include "transfer/session_files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin::viewer {

using pipeline::U32Cell;

// What the manager needs of a running remote session. Every call is made with the
// manager's session mutex held.
class ViewerPeer {
 public:
  virtual ~ViewerPeer() = default;
  // The viewer's "offer" or "answer"; then the candidates that came before it.
  virtual boost::asio::awaitable<Status> apply_remote_description(const std::string& type, const std::string& sdp) = 0;
  // Added at once, or kept until the remote description exists.
  virtual boost::asio::awaitable<Status> add_remote_candidate(const Json& candidate) = 0;
  // Streams `screen` from now on; gives the new stream size.
  virtual boost::asio::awaitable<Result<capture::StreamSize>> switch_screen(const capture::ScreenInfo& screen) = 0;
  // Stops file transfer, media and the peer connection; never fails.
  virtual boost::asio::awaitable<void> close() = 0;
  // The session's file transfer once its "files" channel exists.
  virtual std::shared_ptr<transfer::FileTransfer> file_transfer_state() const { return nullptr; }
};

class WebRtcSession {
 public:
  WebRtcSession() = default;
  explicit WebRtcSession(std::string viewer_id) : viewer_id_(std::move(viewer_id)) {}
  WebRtcSession(std::string viewer_id, std::unique_ptr<ViewerPeer> peer, U32Cell bitrate_bps, U32Cell auto_fps)
      : viewer_id_(std::move(viewer_id)),
        peer_(std::move(peer)),
        bitrate_bps_(std::move(bitrate_bps)),
        auto_fps_(std::move(auto_fps)) {}

  const std::string& viewer_id() const { return viewer_id_; }
  // Target bitrate in bit/s and frame rate; shared with the session's encode thread.
  const U32Cell& bitrate_bps() const { return bitrate_bps_; }
  const U32Cell& auto_fps() const { return auto_fps_; }
  ViewerPeer* peer() const { return peer_.get(); }
  std::shared_ptr<transfer::FileTransfer> file_transfer() const {
    return peer_ ? peer_->file_transfer_state() : nullptr;
  }

  boost::asio::awaitable<void> close() {
    if (peer_) co_await peer_->close();
  }

  // Whether the viewer's description has been applied; a session without one by the
  // answer deadline is given up.
  bool answered() const { return answered_; }
  void mark_answered() { answered_ = true; }

 private:
  std::string viewer_id_;
  bool answered_ = false;
  std::unique_ptr<ViewerPeer> peer_;
  U32Cell bitrate_bps_ = std::make_shared<std::atomic<std::uint32_t>>(6'000'000);
  U32Cell auto_fps_ = std::make_shared<std::atomic<std::uint32_t>>(40);
};

}  // namespace quelbrin::viewer
