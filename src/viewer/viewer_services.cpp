#include "viewer/viewer_services.hpp"

#include "encode/encoder.hpp"
#include "host/input_router.hpp"
#include "host/sas.hpp"
#include "platform/freed_memory.hpp"
#include "transfer/file_transfer.hpp"
#include "util/log.hpp"
#include "viewer/clipboard_listener.hpp"
#include "viewer/media_pipeline.hpp"
#include "webrtc/gst_peer.hpp"
#include "webrtc/ice_resolve.hpp"
#include "webrtc/payloader.hpp"

namespace quelbrin::viewer {

VideoCodec probe_stream_codec(VideoCodec requested) {
  const VideoCodec effective = encode::open_encoder(requested, 64, 64, 30, 5'000'000).effective_codec;
  // A codec the track cannot payload would leave the viewer without a picture: the stream
  // falls back to the H.264 chain, the way a failed encoder of that codec does.
  if (!webrtc::payloader_spec(effective)) {
    log::warn(log::target::kWebRtcSession, "{} için RTP paketleyici yok, H264 kullanılıyor",
              encode::codec_label(effective));
    return encode::open_encoder(VideoCodec::H264, 64, 64, 30, 5'000'000).effective_codec;
  }
  return effective;
}

ViewerServices default_viewer_services(StreamSettings& stream, boost::asio::any_io_executor executor,
                                         Runtime* runtime) {
  ViewerServices s;
  s.executor = executor;
  s.clock = &real_clock();
  s.stream = &stream;
  s.make_peer = webrtc::gst_peer_factory(std::move(executor), runtime);
  if (runtime) {
    s.resolve_ice_servers = [runtime, clock = s.clock](const std::vector<IceServer>& servers)
        -> boost::asio::awaitable<std::vector<IceServer>> {
      webrtc::IceLookup how;
      how.runtime = runtime;
      how.clock = clock;
      co_return co_await resolve_ice_servers(servers, how);
    };
  }
  s.probe_codec = probe_stream_codec;
  s.start_pipeline = system_pipeline_starter();
  s.spawn_input_thread = [](std::shared_ptr<SharedInputBounds> bounds) -> Result<InputSender> {
    return host::spawn_input_thread(std::move(bounds));
  };
  s.clipboard = platform::desktop_clipboard();
  s.hub = &clipboard_hub();
  s.start_clipboard_listener = viewer::start_clipboard_listener;
  s.send_ctrl_alt_del = [](const NoticeSender& notices) {
    auto routes = host::make_system_sas_routes();
    host::send_ctrl_alt_del(notices, *routes);
  };
  s.make_file_transfer = [clock = s.clock](const AppHandle& app, const std::string& viewer_id,
                                           std::shared_ptr<DataChannel> files) -> std::shared_ptr<FileTransfer> {
    return std::make_shared<transfer::FileTransferState>(app, viewer_id, std::move(files), *clock);
  };
  s.release_freed_memory = platform::release_freed_memory;
  return s;
}

}  // namespace quelbrin::viewer
