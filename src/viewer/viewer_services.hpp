#pragma once
// What a session needs of its neighbours: the media pipeline, the input thread, the
// clipboard, Ctrl+Alt+Del and file transfer. Each is a seam so that a session can be
// built and tested before (and independently of) the subsystems behind them.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "capture/scale.hpp"
#include "core/app_handle.hpp"
#include "host/clipboard_hub.hpp"
#include "host/input_bounds.hpp"
#include "host/input_queue.hpp"
#include "pipeline/cells.hpp"
#include "pipeline/notice.hpp"
#include "pipeline/pipeline_shared.hpp"
#include "platform/clipboard.hpp"
#include "settings/stream_settings.hpp"
#include "transfer/session_files.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "webrtc/peer.hpp"
#include "webrtc/rate.hpp"

namespace quelbrin::viewer {

using pipeline::NoticeSender;
using host::InputSender;
using host::InputDiscard;

using host::InputBounds;
using host::SharedInputBounds;

// The transport the viewer code is written against.
using encode::VideoCodec;
using pipeline::VideoTrack;
using webrtc::CandidateInit;
using webrtc::ChannelMessage;
using webrtc::DataChannel;
using webrtc::IceServer;
using webrtc::IceState;
using webrtc::LocalCandidate;
using webrtc::PeerConnection;
using webrtc::PeerFactory;
using webrtc::PeerState;
using webrtc::VideoSender;

// A running media pipeline as its session steers it. `stop` blocks until its threads have
// ended.
class MediaPipeline {
 public:
  virtual ~MediaPipeline() = default;
  virtual pipeline::KeyframeRequest keyframe_request() const = 0;
  // Moves the running capture to another screen and stream size; the next frame is a
  // keyframe.
  virtual void switch_screen(std::size_t screen_index, capture::StreamSize stream_size) = 0;
  virtual void stop() = 0;
};
using PipelineStarter = std::function<std::unique_ptr<MediaPipeline>(
    std::shared_ptr<VideoTrack>, boost::asio::any_io_executor, pipeline::PipelineShared)>;

using Clipboard = platform::Clipboard;
// Process-wide clipboard state shared with the clipboard listener thread.
using host::ClipboardHub;
using host::clipboard_hub;

using transfer::FileTransfer;

struct ViewerServices {
  // Where every session's own tasks run (notices, media start, RTCP reader, sample writes),
  // whoever starts the session: a start from the signaling connection must not put them on
  // its strand.
  boost::asio::any_io_executor executor;
  Clock* clock = nullptr;
  StreamSettings* stream = nullptr;
  PeerFactory make_peer;
  // Looks the ICE servers' host names up before the peer is made; unset, they go to the
  // peer as given.
  std::function<boost::asio::awaitable<std::vector<IceServer>>(const std::vector<IceServer>&)> resolve_ice_servers;
  // The effective codec of a trial encoder opened for the requested one.
  std::function<VideoCodec(VideoCodec requested)> probe_codec;
  PipelineStarter start_pipeline;
  // Starts the input thread "quelbrin-input"; it ends when every sender is gone or its
  // queue is discarded.
  std::function<Result<InputSender>(std::shared_ptr<SharedInputBounds>)> spawn_input_thread;
  std::shared_ptr<Clipboard> clipboard;
  ClipboardHub* hub = nullptr;
  // Starts the process-wide clipboard listener thread "quelbrin-clip".
  std::function<Status()> start_clipboard_listener;
  // Runs to its end on the calling thread and queues its own notice.
  std::function<void(const NoticeSender&)> send_ctrl_alt_del;
  std::function<std::shared_ptr<FileTransfer>(const AppHandle&, const std::string& viewer_id,
                                              std::shared_ptr<DataChannel> files)>
      make_file_transfer;
  // Called once a session has closed, its pipeline and peer gone, on a blocking thread:
  // what their threads freed goes back to the system. Unset, nothing is done.
  std::function<void()> release_freed_memory;
};

// Opens a small trial encoder along the encoder chain for `requested` and gives the codec
// it really produces (one the video track can carry).
VideoCodec probe_stream_codec(VideoCodec requested);

// The agent's services: webrtcbin peers on `executor`, the real codec probe and media
// pipeline, the input thread and Ctrl+Alt+Del, the desktop's clipboard with its listener,
// and the file transfer.
ViewerServices default_viewer_services(StreamSettings& stream, boost::asio::any_io_executor executor,
                                         Runtime* runtime);

}  // namespace quelbrin::viewer
