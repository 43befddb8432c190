#pragma once
// One viewer's remote session: peer connection, video track, data channels, media start,
// RTCP adaptation and close.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/screen_list.hpp"
#include "core/app_handle.hpp"
#include "util/async.hpp"
#include "util/json.hpp"
#include "viewer/viewer_services.hpp"
#include "viewer/webrtc_session.hpp"
#include "webrtc/ice.hpp"
#include "webrtc/peer.hpp"

namespace quelbrin::viewer {

using IceCandidateForwarder = std::function<void(Json)>;
using PeerFailureHandler = std::function<void()>;

using capture::ScreenInfo;

struct SessionMedia {
  std::unique_ptr<MediaPipeline> pipeline;
  std::shared_ptr<VideoSender> video_sender;
  bool rtcp_reader_started = false;
};

struct StreamLock {
  std::size_t screen_index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The running pipeline's keyframe request, for the handlers that outlive a pipeline.
struct KeyframeSlot {
  std::mutex mu;
  std::optional<pipeline::KeyframeRequest> request;
};

struct SessionStart {
  AppHandle app;
  std::string viewer_id;
  std::vector<IceServer> ice_servers;
  ScreenInfo screen;
  bool relay_only = false;
  IceCandidateForwarder forward_candidate;
  PeerFailureHandler on_failure;
  // The viewer closed the peer connection itself: an end, not a failure.
  PeerFailureHandler on_closed;
  // The media pipeline ended by itself: the video is over, and the session with it.
  PeerFailureHandler on_media_ended;
};

class RemoteSession final : public ViewerPeer {
 public:
  struct Started;
  // Builds the peer connection, the track, the channels and the offer.
  // The caller keeps `args` and `services` alive until the start completes.
  static boost::asio::awaitable<Result<Started>> start(const SessionStart& args,
                                                       const std::shared_ptr<const ViewerServices>& services);

  boost::asio::awaitable<Status> apply_remote_description(const std::string& type, const std::string& sdp) override;
  boost::asio::awaitable<Status> add_remote_candidate(const Json& candidate) override;
  boost::asio::awaitable<Result<capture::StreamSize>> switch_screen(const ScreenInfo& screen) override;
  // Stops a file transfer, then the pipeline (on the blocking pool), then the peer.
  boost::asio::awaitable<void> close() override;
  std::shared_ptr<FileTransfer> file_transfer_state() const override { return file_transfer; }

  std::string viewer_id;
  std::shared_ptr<PeerConnection> peer_connection;
  std::shared_ptr<VideoTrack> video_track;
  std::shared_ptr<AsyncRwLock<std::vector<CandidateInit>>> pending_candidates;
  std::shared_ptr<AsyncMutex<SessionMedia>> media;
  std::shared_ptr<AsyncMutex<StreamLock>> stream_lock;
  std::shared_ptr<SharedInputBounds> input_bounds;
  U32Cell bitrate_bps;
  U32Cell auto_fps;
  NoticeSender notice_tx;
  std::shared_ptr<FileTransfer> file_transfer;

  // Not part of the viewer-facing record: what close and the media start need.
  AppHandle app;
  std::shared_ptr<const ViewerServices> services;
  std::shared_ptr<KeyframeSlot> keyframe_slot;
  std::shared_ptr<std::atomic<bool>> closing;
  // Ends the viewer's input with the session, whatever the input thread still has queued.
  InputDiscard discard_input;
  // Remote candidates above the bound were dropped (logged once).
  bool pending_overflow = false;
  PeerFailureHandler on_media_ended;
  // The mids of the offer's sections in section order: a remote candidate must name one.
  std::vector<std::optional<std::string>> offer_mids;
  // Every "ice" value the viewer sent in this session, taken or not; past the life bound
  // the rest are dropped (logged once).
  std::size_t remote_candidates_seen = 0;
};

// Candidates a viewer sends before its answer wait in the session; a browser sends a few
// dozen at most. Past either bound later ones are dropped: the first are those gathered
// first, the host and server-reflexive ones.
inline constexpr std::size_t kMaxPendingCandidates = 128;
inline constexpr std::size_t kMaxPendingCandidateBytes = 64u << 10;
// A session never reconnects with new credentials, so one browser's candidates are all it
// ever takes: a few dozen. webrtcbin keeps what it is given until the peer closes, so both
// the number over the session's life and the size of each are bounded. Real candidate lines
// are under 300 bytes and a username fragment at most 256 characters.
inline constexpr std::size_t kMaxRemoteCandidates = 256;
inline constexpr std::size_t kMaxCandidateBytes = 1024;
inline constexpr std::size_t kMaxUsernameFragmentBytes = 256;

struct RemoteSession::Started {
  std::unique_ptr<RemoteSession> session;
  Json offer;  // {"sdp", "type"}
};

// The media start; exposed for the screen switch and for tests.
struct MediaStartCells {
  std::string viewer_id;
  std::shared_ptr<AsyncMutex<SessionMedia>> media;
  std::shared_ptr<AsyncMutex<StreamLock>> stream_lock;
  std::shared_ptr<VideoTrack> video_track;
  std::shared_ptr<KeyframeSlot> keyframe_slot;
  U32Cell bitrate_bps;
  U32Cell auto_fps;
  NoticeSender notice_tx;
  std::shared_ptr<const ViewerServices> services;
  boost::asio::any_io_executor executor;
  // Set while the session is being closed: no media start after that.
  std::shared_ptr<std::atomic<bool>> closing;
  PeerFailureHandler on_media_ended;
};
// A spawned task: it takes one shared state (coroutine rule 4 in the README).
boost::asio::awaitable<void> on_peer_connected(std::shared_ptr<const MediaStartCells> cells);
// The one routine that starts a session's media, with `media` held by the caller: the
// pipeline, the keyframe slot and (once per session) the RTCP reader. False when nothing
// was started (already streaming, or the session is closing).
bool start_media_locked(SessionMedia& media, const MediaStartCells& cells, std::size_t screen_index,
                        capture::StreamSize stream_size);

// The RTCP reader of a session; ends when the sender's read fails.
struct RtcpReaderState {
  std::shared_ptr<VideoSender> sender;
  pipeline::KeyframeRequest keyframe;
  U32Cell bitrate_bps;
  U32Cell auto_fps;
  Clock* clock;
  StreamSettings* cells;
};
boost::asio::awaitable<void> rtcp_reader(std::shared_ptr<RtcpReaderState> state);

}  // namespace quelbrin::viewer
