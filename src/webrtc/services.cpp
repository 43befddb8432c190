#include "webrtc/services.hpp"

#include "encode/encoder.hpp"
#include "transfer/file_transfer.hpp"
#include "util/log.hpp"
#include "webrtc/gst_peer.hpp"
#include "webrtc/media_pipeline.hpp"
#include "webrtc/payloader.hpp"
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

VideoCodec probe_stream_codec(VideoCodec requested) {
  const VideoCodec effective = encode::open_encoder(requested, 64, 64, 30, 5'000'000).effective_codec;
  // A codec the track cannot payload would leave the viewer without a picture: the stream
  // falls back to the H.264 chain, the way a failed encoder of that codec does.
  if (!payloader_spec(effective)) {
    log::warn(log::target::kWebRtcSession, "{} için RTP paketleyici yok, H264 kullanılıyor",
              encode::codec_label(effective));
    return encode::open_encoder(VideoCodec::H264, 64, 64, 30, 5'000'000).effective_codec;
  }
  return effective;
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

}  // namespace

SessionServices default_session_services(StreamSettings& stream, boost::asio::any_io_executor executor,
                                         Runtime* runtime) {
  SessionServices s;
  s.clock = &real_clock();
  s.stream = &stream;
  s.make_peer = gst_peer_factory(std::move(executor), runtime);
  s.probe_codec = probe_stream_codec;
  s.start_pipeline = system_pipeline_starter();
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
  s.make_file_transfer = [clock = s.clock](const AppHandle& app, const std::string& viewer_id,
                                           std::shared_ptr<DataChannel> files) -> std::shared_ptr<FileTransfer> {
    return std::make_shared<transfer::FileTransferState>(app, viewer_id, std::move(files), *clock);
  };
  return s;
}

}  // namespace quelbrin::webrtc
