#include "webrtc/gst_peer.hpp"

#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#define GST_USE_UNSTABLE_API 1
#include <agent.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "util/log.hpp"
#include "webrtc/address_filter.hpp"
#include "webrtc/av1_rtp_source.hpp"
#include "webrtc/gst_data_channel.hpp"
#include "webrtc/gst_glue.hpp"
#include "webrtc/gst_init.hpp"
#include "webrtc/gst_promise.hpp"
#include "webrtc/gst_resend_bound.hpp"
#include "webrtc/gst_video_sender.hpp"
#include "webrtc/gst_video_track.hpp"
#include "webrtc/offer_sdp.hpp"
#include "webrtc/payloader.hpp"
#include "webrtc/peer_core.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quelbrin::webrtc {

namespace gst {

namespace {

// The bundle and ICE settings of a new webrtcbin: the servers, the relay-only policy, and
// the local addresses the agent offers.
void configure_ice(GstElement* webrtc, const PeerConfig& config) {
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  if (config.relay_only) gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");
  auto ice = to_webrtcbin_ice(config.ice_servers);
  for (const auto& why : ice.left_out) log::warn(kTarget, "ICE: left out: {}", why);
  if (ice.stun) g_object_set(webrtc, "stun-server", ice.stun->c_str(), nullptr);
  for (const auto& t : ice.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", t.c_str(), &ok);
    if (!ok) log::warn(kTarget, "ICE: TURN server refused");
  }

  GstWebRTCICE* ice_agent = nullptr;
  g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
  if (ice_agent) {
    NiceAgent* nice = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_agent), "agent")) {
      g_object_get(ice_agent, "agent", &nice, nullptr);
    }
    if (nice) {
      // Never map ports on the router, and probe the selected pair after connecting so a
      // vanished viewer is noticed.
      g_object_set(nice, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
      add_filtered_local_addresses(nice, config.accept_local_address);
      g_object_unref(nice);
    } else {
      log::warn(kTarget, "ICE: agent settings not reachable");
    }
    gst_object_unref(ice_agent);
  }
}

// webrtcbin's candidates and state changes, posted to the peer's strand.
void watch_webrtcbin(GstElement* webrtc, const std::shared_ptr<PeerCore>& target) {
  connect_weak(webrtc, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer d) {
                 auto core = lock_weak<PeerCore>(d);
                 if (!core) return;
                 std::string c = cand ? cand : "";
                 core->post([core, mline, c = std::move(c)] {
                   ++core->candidate_serial;
                   core->deliver_candidate(core->local_candidate(mline, c));
                   core->schedule_end(core);
                 });
               }),
               target);
  // The session speaks on the three channels of its offer only. A channel the viewer opens
  // would keep its SCTP stream and its threads in webrtcbin until the peer closes.
  connect_weak(webrtc, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
                 auto core = lock_weak<PeerCore>(d);
                 if (!core || !ch) return;
                 g_object_ref(ch);
                 core->post([core, ch] {
                   core->close_foreign_channel(core, ch);
                   g_object_unref(ch);
                 });
               }),
               target);
  connect_weak(webrtc, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                 auto core = lock_weak<PeerCore>(d);
                 if (!core) return;
                 core->post([core] {
                   GstWebRTCICEGatheringState s;
                   if (!core->read_property("ice-gathering-state", &s)) return;
                   if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && !core->gathering_done) {
                     core->gathering_done = true;
                     core->schedule_end(core);
                   }
                 });
               }),
               target);
  connect_weak(webrtc, "notify::ice-connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                 auto core = lock_weak<PeerCore>(d);
                 if (!core) return;
                 core->post([core] {
                   GstWebRTCICEConnectionState s;
                   if (!core->read_property("ice-connection-state", &s)) return;
                   core->deliver_ice(map_ice_state(s));
                 });
               }),
               target);
  connect_weak(webrtc, "notify::connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                 auto core = lock_weak<PeerCore>(d);
                 if (!core) return;
                 core->post([core] {
                   GstWebRTCPeerConnectionState s;
                   if (!core->read_property("connection-state", &s)) return;
                   core->deliver_peer(map_peer_state(s));
                   if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
                     core->watch_silence(core);
                     core->watch_viewer_close(core);
                   }
                 });
               }),
               target);
}

// Errors on the pipeline's bus end the session unless the viewer is closing it.
void watch_bus_errors(GstElement* pipeline, const std::shared_ptr<PeerCore>& target) {
  // A viewer that vanishes leaves an SCTP/DTLS error on the bus, not a state change.
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* msg, gpointer d) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
          GError* e = nullptr;
          gchar* dbg = nullptr;
          gst_message_parse_error(msg, &e, &dbg);
          std::string src = GST_MESSAGE_SRC_NAME(msg) ? GST_MESSAGE_SRC_NAME(msg) : "";
          std::string text = gerror_text(e, "error");
          g_free(dbg);
          log::warn(kTarget, "webrtcbin hata ({}): {}", src, text);
          if (auto core = static_cast<Weak<PeerCore>*>(d)->ref.lock()) {
            core->post([core] { core->fail_unless_viewer_closes(core); });
          }
        }
        // A dropped message is the handler's to free. Each one holds its source element,
        // so a message left behind keeps webrtcbin (and its ICE thread) or the element
        // that failed (and its streaming task) alive past close.
        gst_message_unref(msg);
        return GST_BUS_DROP;
      },
      new Weak<PeerCore>{target}, [](gpointer d) { delete static_cast<Weak<PeerCore>*>(d); });
  gst_object_unref(bus);
}

// The SCTP encoder of GStreamer 1.22 deactivates its sink pads before it marks them
// flushing, and a data channel send waiting on a full SCTP buffer (a viewer gone without a
// word acknowledges nothing) only ends on that mark: the pipeline's stop would wait on it
// for ever. A flush from its source side marks every sink pad first.
void release_blocked_sctp_sends(GstElement* pipeline) {
  gst::for_each_static_pad(GST_BIN(pipeline), "sctpenc", "src",
                           [](GstPad* src) { gst_pad_send_event(src, gst_event_new_flush_start()); });
}

class GstPeer final : public PeerConnection {
 public:
  GstPeer(boost::asio::any_io_executor ex, Runtime* runtime)
      : ex_(ex), runtime_(runtime), core_(std::make_shared<PeerCore>(ex)) {}
  ~GstPeer() override { teardown(); }

  Status init(const PeerConfig& config);

  Result<Video> add_video_track(VideoCodec codec) override;
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                          const DataChannelOptions& options) override;
  boost::asio::awaitable<Result<std::string>> create_offer() override;
  boost::asio::awaitable<Status> set_local_description(const std::string& type, const std::string& sdp) override;
  std::optional<std::string> local_description() override;
  boost::asio::awaitable<Status> set_remote_description(const std::string& type, const std::string& sdp) override;
  bool has_remote_description() const override { return has_remote_; }
  Status add_ice_candidate(const CandidateInit& candidate) override;
  PeerState state() const override;
  void on_local_candidate(std::function<void(std::optional<LocalCandidate>)> handler) override {
    std::lock_guard lk(core_->handlers->mu);
    core_->handlers->candidate = std::move(handler);
  }
  void on_ice_state(std::function<void(IceState)> handler) override {
    std::lock_guard lk(core_->handlers->mu);
    core_->handlers->ice = std::move(handler);
  }
  void on_peer_state(std::function<void(PeerState)> handler) override {
    std::lock_guard lk(core_->handlers->mu);
    core_->handlers->peer = std::move(handler);
  }
  boost::asio::awaitable<void> close() override;

 private:
  void hook_rtcp();
  void hook_rtcp_locked();
  // Hands `signal` with its promise to webrtcbin; false once the peer is closed.
  bool emit_with_promise(const char* signal, gpointer argument, GstPromise* promise,
                         const std::shared_ptr<PromiseWait>& wait);
  void release_handlers();
  void teardown();

  boost::asio::any_io_executor ex_;
  Runtime* runtime_;
  std::shared_ptr<PeerCore> core_;
  // The elements and channels below are touched under core_->life_mu once the peer is
  // shared; the close empties them there.
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* appsrc_ = nullptr;
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
  std::shared_ptr<GstVideoSender> rtcp_;
  GObject* rtp_session_ = nullptr;
  bool has_remote_ = false;
};

Status GstPeer::init(const PeerConfig& config) {
  if (auto s = ensure_gstreamer(); !s) return s;
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !webrtc_) return make_error("webrtcbin missing");
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  core_->webrtc = webrtc_;
  core_->silence_limit = config.silence_limit;

  configure_ice(webrtc_, config);
  watch_webrtcbin(webrtc_, core_);
  watch_bus_errors(pipeline_, core_);

  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return make_error("pipeline does not start");
  }
  return {};
}

Result<PeerConnection::Video> GstPeer::add_video_track(VideoCodec codec) {
  std::lock_guard life(core_->life_mu);
  if (!webrtc_) return make_error(kClosedText);
  auto spec = payloader_spec(codec);
  if (!spec) return make_error(spec.error());
  GstElement* pay = nullptr;
  std::unique_ptr<Av1RtpSource> rtp;
  std::string source_caps = spec->source_caps;
  if (spec->packed_by_track) {
    rtp = std::make_unique<Av1RtpSource>(std::uint8_t(kVideoPayloadType), kRtpMtu);
    source_caps = rtp->caps(spec->source_caps);
  } else {
    auto made = make_payloader(codec);
    if (!made) return make_error(made.error());
    pay = *made;
  }
  appsrc_ = gst_element_factory_make("appsrc", "video");
  if (!appsrc_) {
    if (pay) gst_object_unref(gst_object_ref_sink(pay));
    return make_error("appsrc missing");
  }
  GstCaps* src_caps = gst_caps_from_string(source_caps.c_str());
  g_object_set(appsrc_, "caps", src_caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
               "max-bytes", guint64(0), nullptr);
  gst_caps_unref(src_caps);
  gst_bin_add(GST_BIN(pipeline_), appsrc_);
  // The element whose src pad feeds webrtcbin.
  GstElement* last = appsrc_;
  if (pay) {
    gst_bin_add(GST_BIN(pipeline_), pay);
    if (!gst_element_link(appsrc_, pay)) return make_error("appsrc link failed");
    last = pay;
  }

  GstCaps* rtp_caps = gst_caps_from_string(spec->rtp_caps.c_str());
  GstPadTemplate* templ = gst_element_get_pad_template(webrtc_, "sink_%u");
  GstPad* sink = gst_element_request_pad(webrtc_, templ, nullptr, rtp_caps);
  if (!sink) {
    gst_caps_unref(rtp_caps);
    return make_error("no sink pad");
  }
  g_object_set(sink, "msid", kVideoStreamId, nullptr);
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_object_get(sink, "transceiver", &trans, nullptr);
  if (trans) {
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
                 "codec-preferences", rtp_caps, nullptr);
    gst_object_unref(trans);
    bound_resends(webrtc_, kVideoPayloadType);
  }
  gst_caps_unref(rtp_caps);
  GstPad* last_src = gst_element_get_static_pad(last, "src");
  GstPadLinkReturn link = gst_pad_link(last_src, sink);
  gst_object_unref(last_src);
  gst_object_unref(sink);
  if (link != GST_PAD_LINK_OK) return make_error("payloader link failed");
  if (pay) gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(appsrc_);

  auto hook = std::make_shared<TrackHook>();
  rtcp_ = std::make_shared<GstVideoSender>(hook);
  hook_rtcp_locked();
  auto track = std::make_shared<GstVideoTrack>(codec, pipeline_, appsrc_, std::move(hook), std::move(rtp));
  return Video{track, rtcp_};
}

void GstPeer::hook_rtcp() {
  std::lock_guard life(core_->life_mu);
  hook_rtcp_locked();
}

void GstPeer::hook_rtcp_locked() {
  if (!webrtc_ || rtp_session_ || !rtcp_) return;
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) return;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (!session) return;
  rtp_session_ = session;
  connect_weak(session, "on-receiving-rtcp", G_CALLBACK(+[](GObject*, GstBuffer* buf, gpointer d) {
                 auto q = lock_weak<GstVideoSender>(d);
                 if (!q || !buf) return;
                 GstMapInfo map;
                 if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
                 q->push(std::vector<std::uint8_t>(map.data, map.data + map.size));
                 gst_buffer_unmap(buf, &map);
               }),
               rtcp_);
}

Result<std::shared_ptr<DataChannel>> GstPeer::create_data_channel(const std::string& label,
                                                                 const DataChannelOptions& options) {
  GstStructure* opts = gst_structure_new_empty("application/data-channel");
  if (options.ordered) gst_structure_set(opts, "ordered", G_TYPE_BOOLEAN, gboolean(*options.ordered), nullptr);
  if (options.max_retransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, *options.max_retransmits, nullptr);
  GstWebRTCDataChannel* ch = nullptr;
  std::lock_guard life(core_->life_mu);
  if (webrtc_) g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), opts, &ch);
  gst_structure_free(opts);
  if (!webrtc_) return make_error(kClosedText);
  if (!ch) return make_error("webrtcbin refused the channel");
  auto dc = std::make_shared<GstDataChannel>(label, ch, ex_);
  dc->wire();
  channels_.push_back(dc);
  core_->own_channels.push_back(ch);
  return std::shared_ptr<DataChannel>(dc);
}

boost::asio::awaitable<Result<std::string>> GstPeer::create_offer() {
  auto w = std::make_shared<PromiseWait>();
  GstPromise* p = PromiseWait::make(w);
  if (!emit_with_promise("create-offer", nullptr, p, w)) {
    gst_promise_unref(p);
    co_return make_error(kClosedText);
  }
  PromiseOutcome r = co_await await_promise(w.get());
  gst_promise_unref(p);
  if (r.error) co_return make_error(*r.error);
  if (!r.sdp) co_return make_error("no offer in the reply");
  co_return complete_offer_sdp(*r.sdp);
}

boost::asio::awaitable<Status> GstPeer::set_local_description(const std::string& type, const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &msg);
  if (!msg) co_return make_error("sdp does not parse");
  auto* desc = gst_webrtc_session_description_new(
      type == "answer" ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER, msg);
  {
    std::lock_guard lk(core_->mids_mu);
    core_->mids = section_mids(sdp);
  }
  auto w = std::make_shared<PromiseWait>();
  GstPromise* p = PromiseWait::make(w);
  const bool handed = emit_with_promise("set-local-description", desc, p, w);
  gst_webrtc_session_description_free(desc);
  if (!handed) {
    gst_promise_unref(p);
    co_return make_error(kClosedText);
  }
  PromiseOutcome r = co_await await_promise(w.get());
  gst_promise_unref(p);
  if (r.error) co_return make_error(*r.error);
  hook_rtcp();
  co_return Status{};
}

std::optional<std::string> GstPeer::local_description() {
  GstWebRTCSessionDescription* desc = nullptr;
  {
    std::lock_guard life(core_->life_mu);
    if (!webrtc_) return std::nullopt;
    g_object_get(webrtc_, "local-description", &desc, nullptr);
  }
  if (!desc) return std::nullopt;
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return out;
}

boost::asio::awaitable<Status> GstPeer::set_remote_description(const std::string& type, const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  // The GStreamer SDP reader takes nearly anything; a description without its version
  // line or without any media section is not one.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), guint(sdp.size()), msg) != GST_SDP_OK ||
      sdp.rfind("v=0", 0) != 0 || gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    co_return make_error("RTCSessionDescription: not a session description");
  }
  auto* desc = gst_webrtc_session_description_new(
      type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  auto w = std::make_shared<PromiseWait>();
  GstPromise* p = PromiseWait::make(w);
  const bool handed = emit_with_promise("set-remote-description", desc, p, w);
  gst_webrtc_session_description_free(desc);
  if (!handed) {
    gst_promise_unref(p);
    co_return make_error(std::string("set_remote_description: ") + kClosedText);
  }
  PromiseOutcome r = co_await await_promise(w.get());
  gst_promise_unref(p);
  if (r.error) co_return make_error("set_remote_description: " + *r.error);
  has_remote_ = true;
  hook_rtcp();
  co_return Status{};
}

Status GstPeer::add_ice_candidate(const CandidateInit& c) {
  std::string_view text = c.candidate;
  if (text.rfind("a=", 0) == 0) text.remove_prefix(2);
  if (text.rfind("candidate:", 0) != 0) return make_error("not a candidate line");
  const guint mline = c.sdp_mline_index.value_or(0);
  {
    // webrtcbin keeps a candidate for a section it does not have until the peer closes.
    std::lock_guard lk(core_->mids_mu);
    if (mline >= core_->mids.size()) return make_error("no section " + std::to_string(mline) + " in the offer");
  }
  std::string line(text);
  std::lock_guard life(core_->life_mu);
  if (!webrtc_) return make_error(kClosedText);
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
  return {};
}

PeerState GstPeer::state() const {
  GstWebRTCPeerConnectionState s;
  if (!core_->read_property("connection-state", &s)) return PeerState::Closed;
  return map_peer_state(s);
}

bool GstPeer::emit_with_promise(const char* signal, gpointer argument, GstPromise* promise,
                                const std::shared_ptr<PromiseWait>& wait) {
  std::lock_guard life(core_->life_mu);
  if (!webrtc_) return false;
  core_->await_reply_locked(wait);
  g_signal_emit_by_name(webrtc_, signal, argument, promise);
  return true;
}

void GstPeer::release_handlers() {
  core_->closed = true;
  std::function<void(std::optional<LocalCandidate>)> c;
  std::function<void(IceState)> i;
  std::function<void(PeerState)> p;
  {
    std::lock_guard lk(core_->handlers->mu);
    c = std::move(core_->handlers->candidate);
    i = std::move(core_->handlers->ice);
    p = std::move(core_->handlers->peer);
  }
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  std::shared_ptr<GstVideoSender> rtcp;
  {
    std::lock_guard life(core_->life_mu);
    channels = channels_;
    rtcp = rtcp_;
  }
  for (auto& ch : channels) ch->shut();
  if (rtcp) rtcp->shut();
}

void GstPeer::teardown() {
  release_handlers();
  GstElement* pipeline = nullptr;
  GObject* rtp_session = nullptr;
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  std::vector<std::weak_ptr<PromiseWait>> unanswered;
  {
    std::lock_guard life(core_->life_mu);
    pipeline = std::exchange(pipeline_, nullptr);
    rtp_session = std::exchange(rtp_session_, nullptr);
    webrtc_ = nullptr;
    appsrc_ = nullptr;
    core_->webrtc = nullptr;
    channels.swap(channels_);
    core_->own_channels.clear();
    unanswered.swap(core_->unanswered);
  }
  for (auto& weak : unanswered) {
    if (auto w = weak.lock()) w->finish(std::nullopt, std::string(kClosedText));
  }
  if (pipeline) {
    release_blocked_sctp_sends(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    channels.clear();
    if (rtp_session) g_object_unref(rtp_session);
    gst_object_unref(pipeline);
  }
}

boost::asio::awaitable<void> GstPeer::close() {
  release_handlers();
  {
    std::lock_guard life(core_->life_mu);
    if (!pipeline_) co_return;
  }
  // A strand task that passed its closed check before may still be reading webrtcbin:
  // it ends before the pipeline goes.
  auto strand = core_->strand;
  co_await boost::asio::post(strand, boost::asio::use_awaitable);
  // Stopping webrtcbin joins its threads: not on a runtime worker when a pool is there.
  if (runtime_) {
    co_await runtime_->spawn_blocking([this] { teardown(); });
  } else {
    teardown();
  }
}

}  // namespace

}  // namespace gst

PeerFactory gst_peer_factory(boost::asio::any_io_executor executor, Runtime* runtime) {
  return [executor, runtime](const PeerConfig& config) -> Result<std::shared_ptr<PeerConnection>> {
    auto peer = std::make_shared<gst::GstPeer>(executor, runtime);
    if (auto s = peer->init(config); !s) return make_error(s.error());
    return std::shared_ptr<PeerConnection>(peer);
  };
}

}  // namespace quelbrin::webrtc
