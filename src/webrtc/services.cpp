#include "webrtc/services.hpp"

#include "util/log.hpp"
#include "util/thread.hpp"

namespace quelbrin::webrtc {

std::string_view peer_state_name(PeerState s) {
  switch (s) {
    case PeerState::New: return "New";
    case PeerState::Connecting: return "Connecting";
    case PeerState::Connected: return "Connected";
    case PeerState::Disconnected: return "Disconnected";
    case PeerState::Failed: return "Failed";
    case PeerState::Closed: return "Closed";
    case PeerState::Unspecified: break;
  }
  return "Unspecified";
}

std::string_view ice_state_name(IceState s) {
  switch (s) {
    case IceState::New: return "New";
    case IceState::Checking: return "Checking";
    case IceState::Connected: return "Connected";
    case IceState::Completed: return "Completed";
    case IceState::Disconnected: return "Disconnected";
    case IceState::Failed: return "Failed";
    case IceState::Closed: return "Closed";
    case IceState::Unspecified: break;
  }
  return "Unspecified";
}

std::string_view codec_name(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264: return "h264";
    case VideoCodec::H265: return "h265";
    case VideoCodec::VP8: return "vp8";
    case VideoCodec::VP9: return "vp9";
    case VideoCodec::AV1: return "av1";
  }
  return "h264";
}

std::string_view encoder_pref_name(std::uint32_t pref) {
  switch (pref) {
    case 1: return "h264";
    case 2: return "vp8";
    case 3: return "vp9";
    case 4: return "av1";
    case 5: return "h265";
    default: return "auto";
  }
}

VideoCodec resolve_codec(std::string_view name) {
  if (name == "vp8") return VideoCodec::VP8;
  if (name == "vp9") return VideoCodec::VP9;
  if (name == "av1") return VideoCodec::AV1;
  if (name == "h265" || name == "hevc") {
    log::warn(log::target::kWebRtcSession, "h265 istendi, h264 kullanılıyor");
  }
  return VideoCodec::H264;
}

ClipboardHub& clipboard_hub() {
  static ClipboardHub hub;
  return hub;
}

namespace {

class NoClipboard final : public Clipboard {
 public:
  Result<std::string> read_text() override { return make_error("clipboard: not available"); }
  Status write_text(const std::string&) override { return make_error("clipboard: not available"); }
};

class NoFileTransfer final : public FileTransfer {
 public:
  boost::asio::awaitable<void> handle_message(const ChannelMessage&) override {
    log::debug(log::target::kFileTransfer, "file transfer: not available");
    co_return;
  }
  boost::asio::awaitable<void> abort_all(const std::string&) override { co_return; }
};

}  // namespace

SessionServices default_session_services(StreamCells& stream) {
  SessionServices s;
  s.clock = &real_clock();
  s.stream = &stream;
  // The encoders the agent has: VP8 for VP8/VP9 requests, AV1 for AV1, the H.264 chain for
  // the rest.
  s.probe_codec = [](VideoCodec requested) {
    if (requested == VideoCodec::AV1) return VideoCodec::AV1;
    return requested == VideoCodec::VP8 || requested == VideoCodec::VP9 ? VideoCodec::VP8 : VideoCodec::H264;
  };
  s.start_pipeline = [](std::shared_ptr<VideoTrack>, boost::asio::any_io_executor,
                        PipelineShared) -> std::unique_ptr<MediaPipeline> {
    log::error(log::target::kWebRtcSession, "media pipeline: not available in this build");
    return nullptr;
  };
  s.spawn_input_thread = [](std::shared_ptr<SharedInputBounds>) -> Result<InputSender> {
    auto [tx, rx] = make_unbounded<Json>();
    auto rxp = std::make_shared<UnboundedReceiver<Json>>(std::move(rx));
    // Injection is not part of the agent yet: the thread drains its channel so that its
    // life follows the senders exactly as the injecting thread's will.
    auto t = spawn_thread("quelbrin-input", [rxp] {
      bool told = false;
      while (!rxp->finished()) {
        if (rxp->recv_for(std::chrono::milliseconds(200)) && !told) {
          log::warn(log::target::kInput, "input injection: not available in this build");
          told = true;
        }
      }
    });
    if (!t) return make_error(t.error());
    return std::move(tx);
  };
  s.clipboard = std::make_shared<NoClipboard>();
  s.hub = &clipboard_hub();
  s.send_ctrl_alt_del = [](const NoticeSender& notices) {
    Json n = Json::object();
    n["t"] = "notice";
    n["code"] = "cad_fail";
    n["message"] = "sas: not available on this desktop";
    notices.send(std::move(n));
  };
  s.make_file_transfer = [](const AppHandle&, const std::string&,
                            std::shared_ptr<DataChannel>) -> std::shared_ptr<FileTransfer> {
    return std::make_shared<NoFileTransfer>();
  };
  return s;
}

}  // namespace quelbrin::webrtc
