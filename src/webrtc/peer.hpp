#pragma once
// The peer connection as a session sees it. The webrtcbin implementation (gst_peer.hpp)
// delivers every callback on the async runtime, never on a webrtcbin thread, and tests
// drive sessions through a fake of the same face.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "encode/codec.hpp"
#include "pipeline/video_track.hpp"
#include "util/async.hpp"
#include "util/result.hpp"
#include "webrtc/ice.hpp"

namespace quelbrin::webrtc {

enum class PeerState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
enum class IceState { Unspecified, New, Checking, Connected, Completed, Disconnected, Failed, Closed };
std::string_view peer_state_name(PeerState s);
std::string_view ice_state_name(IceState s);

// The codec a track carries: the encoder's effective codec.
using encode::VideoCodec;

// One message as the channel hands it over. GStreamer's SCTP receiver hands a message
// larger than its partial-delivery point over in consecutive pieces, every one but the last
// at least kSplitPieceMin bytes, without marking where the message ends; only a channel's
// own framing can join them again.
struct ChannelMessage {
  bool binary = false;
  std::string bytes;
};
inline constexpr std::size_t kSplitPieceMin = 65'536;

struct DataChannelOptions {
  std::optional<bool> ordered;
  std::optional<int> max_retransmits;
};

// Handlers and coroutines here take their arguments by reference (coroutine rule 4 in the
// README).
using MessageHandler = std::function<boost::asio::awaitable<void>(const ChannelMessage&)>;

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual bool is_open() const = 0;
  // Completes true once the channel is open, false when it closed (or failed) first.
  virtual boost::asio::awaitable<bool> opened() = 0;
  virtual Status send_text(std::string_view text) = 0;
  virtual Status send_binary(std::span<const std::uint8_t> bytes) = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  // Messages reach `handler` one at a time and in order on the runtime; the next one
  // waits until the completion of the previous one has ended.
  virtual void set_message_handler(MessageHandler handler) = 0;
};

// The pipeline's track: the webrtcbin track wraps each sample's shared bytes into the
// buffer it pushes, so an encoded frame reaches GStreamer without a copy.
using pipeline::VideoTrack;

// The RTP sender of the video track: the viewer's RTCP for it, one datagram at a time.
class VideoSender {
 public:
  virtual ~VideoSender() = default;
  // The next RTCP datagram; an error once the sender or the peer connection closed.
  virtual boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_rtcp() = 0;
  // Called (on a media thread) when the viewer asks for a keyframe (PLI/FIR) in a way
  // the stack handles itself instead of passing the RTCP on.
  virtual void set_keyframe_hook(std::function<void()> hook) = 0;
};

struct PeerConfig {
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
  std::function<bool(std::string_view)> accept_local_address = accept_candidate_ip;
  // Once connected, a viewer from whom nothing at all has arrived for this long is gone:
  // a live browser sends RTCP every second or so, and gives the transport up itself after
  // 30 s without answers. The ICE agent alone notices a viewer behind a relay only later.
  std::chrono::milliseconds silence_limit = std::chrono::seconds(30);
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  struct Video {
    std::shared_ptr<VideoTrack> track;
    std::shared_ptr<VideoSender> sender;
  };
  virtual Result<Video> add_video_track(VideoCodec codec) = 0;
  virtual Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                                  const DataChannelOptions& options) = 0;
  virtual boost::asio::awaitable<Result<std::string>> create_offer() = 0;
  virtual boost::asio::awaitable<Status> set_local_description(const std::string& type, const std::string& sdp) = 0;
  virtual std::optional<std::string> local_description() = 0;
  // Parses `sdp` first: a parse failure starts "RTCSessionDescription: ", a refusal by the
  // stack "set_remote_description: ".
  virtual boost::asio::awaitable<Status> set_remote_description(const std::string& type, const std::string& sdp) = 0;
  virtual bool has_remote_description() const = 0;
  virtual Status add_ice_candidate(const CandidateInit& candidate) = 0;
  virtual PeerState state() const = 0;

  // Handlers run on the runtime, in the order of the events. Closing drops them.
  virtual void on_local_candidate(std::function<void(std::optional<LocalCandidate>)> handler) = 0;
  virtual void on_ice_state(std::function<void(IceState)> handler) = 0;
  virtual void on_peer_state(std::function<void(PeerState)> handler) = 0;

  // Ends the transport, releases every handler (and with them what they hold) and closes
  // the data channels and the video sender.
  virtual boost::asio::awaitable<void> close() = 0;
};

using PeerFactory = std::function<Result<std::shared_ptr<PeerConnection>>(const PeerConfig&)>;

}  // namespace quelbrin::webrtc
