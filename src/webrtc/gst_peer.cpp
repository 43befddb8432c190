#include "webrtc/gst_peer.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#define GST_USE_UNSTABLE_API 1
#include <agent.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include "util/log.hpp"
#include "webrtc/av1_rtp_source.hpp"
#include "webrtc/channel_inbox.hpp"
#include "webrtc/offer_sdp.hpp"
#include "webrtc/payloader.hpp"
#include "webrtc/rtcp_queue.hpp"
#include "webrtc/sample_buffer.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quelbrin::webrtc {

namespace {

constexpr const char* kTarget = log::target::kWebRtcSession;
constexpr const char* kClosedText = "peer connection closed";

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) gst_object_unref(p);
  }
};

// Data handed to a GLib signal: a weak reference, so a late callback of a peer that is
// gone finds nothing.
template <class T>
struct Weak {
  std::weak_ptr<T> ref;
  static void destroy(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }
};

template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<T>& target) {
  return g_signal_connect_data(instance, signal, cb, new Weak<T>{target}, &Weak<T>::destroy, GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> lock_weak(gpointer data) {
  return static_cast<Weak<T>*>(data)->ref.lock();
}

// Adds one probe to the `pad_name` pad of every element made by `factory` inside `bin`;
// each probe gets its own copy of the user data from `make_data`. Returns how many it added.
std::size_t probe_pads_of(GstBin* bin, std::string_view factory, const char* pad_name, GstPadProbeType type,
                          GstPadProbeCallback callback, const std::function<gpointer()>& make_data,
                          GDestroyNotify free_data) {
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  std::size_t probes = 0;
  for (;;) {
    const GstIteratorResult r = gst_iterator_next(it, &item);
    if (r == GST_ITERATOR_RESYNC) {
      gst_iterator_resync(it);
      continue;
    }
    if (r != GST_ITERATOR_OK) break;
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::string_view(GST_OBJECT_NAME(f)) == factory) {
      if (GstPad* pad = gst_element_get_static_pad(e, pad_name)) {
        gst_pad_add_probe(pad, type, callback, make_data(), free_data);
        gst_object_unref(pad);
        ++probes;
      }
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return probes;
}

std::string gerror_text(GError* e, const char* fallback) {
  std::string out = e && e->message ? e->message : fallback;
  if (e) g_error_free(e);
  return out;
}

// A promise of webrtcbin answered on one of its threads, awaited on the runtime.
struct PromiseWait {
  std::mutex mu;
  bool done = false;
  std::optional<std::string> sdp;  // the "offer" of a create-offer reply
  std::optional<std::string> error;
  Wakeup wake;

  static void on_reply(GstPromise* promise, gpointer data) {
    auto* self = static_cast<std::shared_ptr<PromiseWait>*>(data);
    auto& w = **self;
    std::optional<std::string> sdp, err;
    GstPromiseResult res = gst_promise_wait(promise);
    if (res != GST_PROMISE_RESULT_REPLIED) {
      err = "no reply (" + std::to_string(int(res)) + ")";
    } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
      GError* e = nullptr;
      if (gst_structure_has_field(reply, "error")) {
        gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
        err = gerror_text(e, "webrtcbin error");
      }
      GstWebRTCSessionDescription* desc = nullptr;
      if (gst_structure_has_field(reply, "offer") &&
          gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) && desc) {
        gchar* text = gst_sdp_message_as_text(desc->sdp);
        sdp = text;
        g_free(text);
        gst_webrtc_session_description_free(desc);
      } else if (!err && gst_structure_has_field(reply, "offer")) {
        err = "unreadable offer";
      } else if (!err) {
        gchar* t = gst_structure_to_string(reply);
        err = std::string("unexpected reply: ") + (t ? t : "");
        g_free(t);
      }
    }
    w.finish(std::move(sdp), std::move(err));
  }
  static void free_data(gpointer data) { delete static_cast<std::shared_ptr<PromiseWait>*>(data); }

  // The first outcome counts: the reply, or the close of the peer that would never send it.
  void finish(std::optional<std::string> sdp_text, std::optional<std::string> err) {
    Wakeup w;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      sdp = std::move(sdp_text);
      error = std::move(err);
      w = std::move(wake);
    }
    if (w) w();
  }

  static GstPromise* make(const std::shared_ptr<PromiseWait>& w) {
    return gst_promise_new_with_change_func(&PromiseWait::on_reply, new std::shared_ptr<PromiseWait>(w),
                                            &PromiseWait::free_data);
  }

};

struct PromiseOutcome {
  std::optional<std::string> sdp;
  std::optional<std::string> error;
};

// Takes a plain pointer, the caller keeping the wait alive (coroutine rule 4 in the README).
boost::asio::awaitable<PromiseOutcome> await_promise(PromiseWait* w) {
  co_await async_wait_for_wakeup([w](Wakeup wake) {
    std::unique_lock lk(w->mu);
    if (w->done) {
      lk.unlock();
      wake();
      return;
    }
    w->wake = std::move(wake);
  });
  PromiseOutcome out;
  {
    std::lock_guard lk(w->mu);
    out.sdp = w->sdp;
    out.error = w->error;
  }
  co_return out;
}

PeerState map_peer_state(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
  }
  return PeerState::Unspecified;
}

IceState map_ice_state(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceState::Closed;
  }
  return IceState::Unspecified;
}

// ---- data channel --------------------------------------------------------------------

class GstDataChannel final : public DataChannel {
 public:
  GstDataChannel(std::string label, GstWebRTCDataChannel* ch, boost::asio::any_io_executor ex)
      : label_(std::move(label)), ch_(ch), inbox_(std::make_shared<ChannelInbox>(std::move(ex), label_)) {}
  ~GstDataChannel() override { g_object_unref(ch_); }

  const std::string& label() const override { return label_; }
  bool is_open() const override { return inbox_->is_open(); }
  boost::asio::awaitable<bool> opened() override { co_return co_await inbox_->opened(); }
  Status send_text(std::string_view text) override {
    if (!inbox_->is_open()) return make_error("channel not open");
    std::string s(text);
    GError* e = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &e)) return make_error(gerror_text(e, "send failed"));
    return {};
  }
  Status send_binary(std::span<const std::uint8_t> bytes) override {
    if (!inbox_->is_open()) return make_error("channel not open");
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    GError* e = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &e);
    g_bytes_unref(b);
    if (!ok) return make_error(gerror_text(e, "send failed"));
    return {};
  }
  std::uint64_t buffered_amount() const override {
    guint64 v = 0;
    g_object_get(ch_, "buffered-amount", &v, nullptr);
    return v;
  }
  void set_message_handler(MessageHandler handler) override { inbox_->set_handler(std::move(handler)); }

  void wire() {
    connect_weak(ch_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                   if (auto i = lock_weak<ChannelInbox>(d)) i->mark_open();
                 }),
                 inbox_);
    connect_weak(ch_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                   if (auto i = lock_weak<ChannelInbox>(d)) i->mark_closed();
                 }),
                 inbox_);
    connect_weak(ch_, "on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError*, gpointer d) {
                   if (auto i = lock_weak<ChannelInbox>(d)) i->mark_closed();
                 }),
                 inbox_);
    connect_weak(ch_, "on-message-string", G_CALLBACK(+[](GstWebRTCDataChannel*, gchar* s, gpointer d) {
                   if (auto i = lock_weak<ChannelInbox>(d)) i->deliver(ChannelMessage{false, s ? s : ""});
                 }),
                 inbox_);
    connect_weak(ch_, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                   auto i = lock_weak<ChannelInbox>(d);
                   if (!i) return;
                   gsize n = 0;
                   const auto* p = b ? static_cast<const char*>(g_bytes_get_data(b, &n)) : nullptr;
                   i->deliver(ChannelMessage{true, std::string(p ? p : "", n)});
                 }),
                 inbox_);
  }
  void shut() { inbox_->mark_closed(); }

 private:
  std::string label_;
  GstWebRTCDataChannel* ch_;
  std::shared_ptr<ChannelInbox> inbox_;
};

// ---- video track and its sender --------------------------------------------------------

struct TrackHook {
  std::mutex mu;
  std::function<void()> on_keyframe;
};

class GstVideoTrack final : public VideoTrack {
 public:
  // `rtp` (AV1) packs the samples to RTP before appsrc; without it appsrc takes them whole.
  GstVideoTrack(VideoCodec codec, GstElement* pipeline, GstElement* appsrc, std::shared_ptr<TrackHook> hook,
                std::unique_ptr<Av1RtpSource> rtp)
      : codec_(codec), pipeline_(pipeline), appsrc_(appsrc), rtp_(std::move(rtp)), hook_(std::move(hook)) {
    gst_object_ref(appsrc_);
    GstPad* pad = gst_element_get_static_pad(appsrc_, "src");
    auto* weak = new Weak<TrackHook>{hook_};
    // PLI and FIR come back from the RTP session as an upstream force-key-unit event.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (ev && gst_video_event_is_force_key_unit(ev)) {
            if (auto h = static_cast<Weak<TrackHook>*>(d)->ref.lock()) {
              std::function<void()> f;
              {
                std::lock_guard lk(h->mu);
                f = h->on_keyframe;
              }
              if (f) f();
            }
          }
          return GST_PAD_PROBE_OK;
        },
        weak, [](gpointer d) { delete static_cast<Weak<TrackHook>*>(d); });
    gst_object_unref(pad);
  }
  ~GstVideoTrack() override { gst_object_unref(appsrc_); }

  VideoCodec codec() const override { return codec_; }

  boost::asio::awaitable<Status> write_sample(const pipeline::EncodedSample& sample) override {
    co_return push(sample);
  }

 private:
  Status push(const pipeline::EncodedSample& sample) {
    if (!sample.data || sample.data->empty()) return make_error("write_sample: empty sample");
    const auto duration_us = sample.duration.count() < 0 ? 0 : static_cast<GstClockTime>(sample.duration.count());
    GstClockTime duration = duration_us * GST_USECOND;
    GstClockTime now = running_time();
    GstClockTime pts;
    {
      std::lock_guard lk(mu_);
      // Timestamps follow the sample durations, re-anchored to the running time when the
      // two drift apart (frames dropped upstream, a paused capture), so the receiver's
      // playout never lags behind the real time.
      constexpr GstClockTime kMaxDrift = 100 * GST_MSECOND;
      if (!started_ || (now != GST_CLOCK_TIME_NONE && (next_pts_ + kMaxDrift < now || next_pts_ > now + kMaxDrift))) {
        next_pts_ = now == GST_CLOCK_TIME_NONE ? 0 : now;
        started_ = true;
      }
      pts = next_pts_;
      next_pts_ += duration;
      if (rtp_) {
        // Packed under the lock: sequence numbers follow the order of the pushes.
        auto list = rtp_->buffers(*sample.data, pts);
        if (!list) return make_error("write_sample: " + list.error());
        GstFlowReturn r = gst_app_src_push_buffer_list(GST_APP_SRC(appsrc_), *list);
        if (r != GST_FLOW_OK) return make_error(std::string("write_sample: ") + gst_flow_get_name(r));
        return {};
      }
    }
    GstBuffer* buf = wrap_sample_bytes(sample);
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = duration;
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);
    if (r != GST_FLOW_OK) return make_error(std::string("write_sample: ") + gst_flow_get_name(r));
    return {};
  }

  GstClockTime running_time() const {
    GstClock* clock = gst_element_get_clock(pipeline_);
    if (!clock) return GST_CLOCK_TIME_NONE;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(pipeline_);
    return now > base ? now - base : 0;
  }

  VideoCodec codec_;
  GstElement* pipeline_;  // owned by the peer, which outlives every write
  GstElement* appsrc_;
  std::unique_ptr<Av1RtpSource> rtp_;
  std::shared_ptr<TrackHook> hook_;
  std::mutex mu_;
  bool started_ = false;
  GstClockTime next_pts_ = 0;
};

// The video track's RTP sender: the viewer's RTCP for it, bounded (rtcp_queue.hpp).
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

// ---- the peer --------------------------------------------------------------------------

struct Handlers {
  std::mutex mu;
  std::function<void(std::optional<LocalCandidate>)> candidate;
  std::function<void(IceState)> ice;
  std::function<void(PeerState)> peer;
};

// What the webrtcbin callbacks reach, weakly.
struct Core {
  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Held by every use of webrtcbin from the runtime and by the close that frees it: a
  // viewer's signal or a state task racing the close finds `webrtc` empty, never freed.
  std::mutex life_mu;
  GstElement* webrtc = nullptr;  // owned by the pipeline; empty once the peer closed
  // Promises webrtcbin has not answered yet; the close answers them, since a webrtcbin
  // that stops drops its queued operations unanswered.
  std::vector<std::weak_ptr<PromiseWait>> unanswered;
  std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
  std::atomic<bool> closed{false};
  // Touched on the strand only.
  std::optional<IceState> last_ice;
  std::optional<PeerState> last_peer;
  bool gathering_done = false;
  bool end_sent = false;
  bool failed_reported = false;
  std::uint64_t candidate_serial = 0;
  // The mids of the local description's sections, set before webrtcbin starts gathering.
  std::mutex mids_mu;
  std::vector<std::optional<std::string>> mids;
  // When the last datagram from the viewer arrived (steady clock, nanoseconds); written by
  // the transport's receiving thread.
  std::shared_ptr<std::atomic<std::int64_t>> last_inbound = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::milliseconds silence_limit{30000};
  bool watching = false;  // strand only
  // The viewer closed the connection itself: its DTLS close_notify arrived. The SCTP abort
  // a browser sends just before it, and the ICE failure and silence after it, are that
  // close, not a failure of the path.
  std::atomic<bool> viewer_closed{false};
  bool close_watched = false;  // strand only
  // How long a bus error waits for that close_notify before it counts as a failure.
  static constexpr std::chrono::milliseconds kCloseGrace{1000};

  explicit Core(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}

  static std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Counts every datagram the transport takes in (RTCP, DTLS, SCTP; libnice keeps STUN for
  // itself) and reports the peer failed once the viewer has been silent for the limit.
  void watch_silence(const std::shared_ptr<Core>& self) {
    std::lock_guard life(life_mu);
    if (watching || closed || !webrtc || silence_limit.count() <= 0) return;
    watching = true;
    last_inbound->store(steady_ns());
    using Stamp = std::shared_ptr<std::atomic<std::int64_t>>;
    const std::size_t probes = probe_pads_of(
        GST_BIN(webrtc), "nicesrc", "src", GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
          (*static_cast<Stamp*>(d))->store(steady_ns(), std::memory_order_relaxed);
          return GST_PAD_PROBE_OK;
        },
        [this] { return gpointer(new Stamp(last_inbound)); }, [](gpointer d) { delete static_cast<Stamp*>(d); });
    if (probes == 0) {
      log::warn(kTarget, "ICE: no transport to watch for a silent viewer");
      return;
    }
    silence_tick(self);
  }
  void silence_tick(const std::shared_ptr<Core>& self) {
    const auto period = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), silence_limit / 4);
    auto timer = std::make_shared<boost::asio::steady_timer>(strand, period);
    timer->async_wait([self, timer](const boost::system::error_code& ec) {
      if (ec || self->closed) return;
      const auto silent = std::chrono::nanoseconds(steady_ns() - self->last_inbound->load(std::memory_order_relaxed));
      if (silent >= self->silence_limit) {
        log::warn(kTarget, "ICE: viewer silent for {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(silent).count());
        self->deliver_peer(PeerState::Failed);
        return;
      }
      self->silence_tick(self);
    });
  }

  // A peer that closes normally sends close_notify, which the DTLS decoder passes on as an
  // end of stream towards the SCTP decoder.
  void watch_viewer_close(const std::shared_ptr<Core>& self) {
    std::lock_guard life(life_mu);
    if (close_watched || closed || !webrtc) return;
    close_watched = true;
    probe_pads_of(
        GST_BIN(webrtc), "sctpdec", "sink", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_EOS) {
            if (auto core = static_cast<Weak<Core>*>(d)->ref.lock()) {
              core->viewer_closed = true;
              core->post([core] { core->deliver_peer(PeerState::Closed); });
            }
          }
          return GST_PAD_PROBE_OK;
        },
        [&self] { return gpointer(new Weak<Core>{self}); }, [](gpointer d) { delete static_cast<Weak<Core>*>(d); });
  }

  // A bus error (the SCTP encoder's, when the association is aborted) is a failure only
  // when no close_notify follows it: a browser closing its connection aborts SCTP first
  // and closes DTLS a few milliseconds later.
  void fail_unless_viewer_closes(const std::shared_ptr<Core>& self) {
    if (closed || viewer_closed) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(strand, kCloseGrace);
    timer->async_wait([self, timer](const boost::system::error_code& ec) {
      if (ec || self->closed || self->viewer_closed) return;
      self->deliver_peer(PeerState::Failed);
    });
  }

  // webrtcbin emits candidates from its own task queue and the gathering state from the
  // ICE thread, so the state can overtake the last candidates: the end marker goes out
  // once no candidate has come for a short while after gathering completed.
  void schedule_end(const std::shared_ptr<Core>& self) {
    if (!gathering_done || end_sent) return;
    std::uint64_t serial = candidate_serial;
    auto settle = std::make_shared<boost::asio::steady_timer>(strand, std::chrono::milliseconds(250));
    settle->async_wait([self, serial, settle](const boost::system::error_code& ec) {
      if (ec || self->end_sent || self->candidate_serial != serial) return;
      self->end_sent = true;
      self->deliver_candidate(std::nullopt);
    });
  }

  template <class F>
  void post(F f) {
    boost::asio::post(strand, std::move(f));
  }
  // False once the peer is closing or closed.
  template <class T>
  bool read_property(const char* name, T* out) {
    std::lock_guard life(life_mu);
    if (closed || !webrtc) return false;
    g_object_get(webrtc, name, out, nullptr);
    return true;
  }
  // With `life_mu` held: an operation handed to webrtcbin waits for its promise.
  void await_reply_locked(const std::shared_ptr<PromiseWait>& w) {
    std::erase_if(unanswered, [](const std::weak_ptr<PromiseWait>& p) { return p.expired(); });
    unanswered.push_back(w);
  }
  void deliver_peer(PeerState s) {
    // Nothing comes after the viewer's own close.
    if (closed || last_peer == s || last_peer == PeerState::Closed) return;
    if (s == PeerState::Failed) {
      if (failed_reported) return;
      failed_reported = true;
    }
    last_peer = s;
    std::function<void(PeerState)> h;
    {
      std::lock_guard lk(handlers->mu);
      h = handlers->peer;
    }
    if (h) h(s);
  }
  void deliver_ice(IceState s) {
    if (closed || last_ice == s) return;
    last_ice = s;
    std::function<void(IceState)> h;
    {
      std::lock_guard lk(handlers->mu);
      h = handlers->ice;
    }
    if (h) h(s);
  }
  LocalCandidate local_candidate(guint mline, std::string attribute) {
    LocalCandidate c;
    c.attribute = std::move(attribute);
    c.mline_index = static_cast<std::uint16_t>(mline);
    std::lock_guard lk(mids_mu);
    if (mline < mids.size()) c.mid = mids[mline];
    return c;
  }
  void deliver_candidate(std::optional<LocalCandidate> c) {
    if (closed) return;
    std::function<void(std::optional<LocalCandidate>)> h;
    {
      std::lock_guard lk(handlers->mu);
      h = handlers->candidate;
    }
    if (h) h(std::move(c));
  }
};

std::once_flag g_gst_once;
bool g_gst_ok = false;

class GstPeer final : public PeerConnection {
 public:
  GstPeer(boost::asio::any_io_executor ex, Runtime* runtime) : ex_(ex), runtime_(runtime), core_(std::make_shared<Core>(ex)) {}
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
  std::shared_ptr<Core> core_;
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

void add_filtered_local_addresses(NiceAgent* agent, const std::function<bool(std::string_view)>& accept) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  int added = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    if (!accept(text)) continue;
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, text)) continue;
    nice_agent_add_local_address(agent, &addr);
    ++added;
  }
  freeifaddrs(list);
  if (added == 0) log::warn(kTarget, "ICE: no usable local address");
}

Status GstPeer::init(const PeerConfig& config) {
  if (auto s = ensure_gstreamer(); !s) return s;
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !webrtc_) return make_error("webrtcbin missing");
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  core_->webrtc = webrtc_;
  core_->silence_limit = config.silence_limit;

  gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
  if (config.relay_only) gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
  auto ice = to_webrtcbin_ice(config.ice_servers);
  for (const auto& why : ice.left_out) log::warn(kTarget, "ICE: left out: {}", why);
  if (ice.stun) g_object_set(webrtc_, "stun-server", ice.stun->c_str(), nullptr);
  for (const auto& t : ice.turn) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", t.c_str(), &ok);
    if (!ok) log::warn(kTarget, "ICE: TURN server refused");
  }

  GstWebRTCICE* ice_agent = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice_agent, nullptr);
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

  connect_weak(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer d) {
                 auto core = lock_weak<Core>(d);
                 if (!core) return;
                 std::string c = cand ? cand : "";
                 core->post([core, mline, c = std::move(c)] {
                   ++core->candidate_serial;
                   core->deliver_candidate(core->local_candidate(mline, c));
                   core->schedule_end(core);
                 });
               }),
               core_);
  connect_weak(webrtc_, "notify::ice-gathering-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                 auto core = lock_weak<Core>(d);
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
               core_);
  connect_weak(webrtc_, "notify::ice-connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                 auto core = lock_weak<Core>(d);
                 if (!core) return;
                 core->post([core] {
                   GstWebRTCICEConnectionState s;
                   if (!core->read_property("ice-connection-state", &s)) return;
                   core->deliver_ice(map_ice_state(s));
                 });
               }),
               core_);
  connect_weak(webrtc_, "notify::connection-state", G_CALLBACK(+[](GstElement*, GParamSpec*, gpointer d) {
                 auto core = lock_weak<Core>(d);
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
               core_);

  // A viewer that vanishes leaves an SCTP/DTLS error on the bus, not a state change.
  GstBus* bus = gst_element_get_bus(pipeline_);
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
          if (auto core = static_cast<Weak<Core>*>(d)->ref.lock()) {
            core->post([core] { core->fail_unless_viewer_closes(core); });
          }
        }
        // A dropped message is the handler's to free. Each one holds its source element,
        // so a message left behind keeps webrtcbin (and its ICE thread) or the element
        // that failed (and its streaming task) alive past close.
        gst_message_unref(msg);
        return GST_BUS_DROP;
      },
      new Weak<Core>{core_}, [](gpointer d) { delete static_cast<Weak<Core>*>(d); });
  gst_object_unref(bus);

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
  std::string line(text);
  std::lock_guard life(core_->life_mu);
  if (!webrtc_) return make_error(kClosedText);
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(c.sdp_mline_index.value_or(0)), line.c_str());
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
    unanswered.swap(core_->unanswered);
  }
  for (auto& weak : unanswered) {
    if (auto w = weak.lock()) w->finish(std::nullopt, std::string(kClosedText));
  }
  if (pipeline) {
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

Status ensure_gstreamer() {
  std::call_once(g_gst_once, [] {
    GError* e = nullptr;
    if (!gst_init_check(nullptr, nullptr, &e)) {
      log::error(kTarget, "GStreamer: {}", gerror_text(e, "init failed"));
      return;
    }
    // GStreamer runs its streaming tasks on GLib's shared worker threads, which by default
    // stay parked for a while after their task ends, still named after it. Workers that
    // have nothing to do exit instead, so a closed session leaves no thread behind.
    g_thread_pool_set_max_unused_threads(0);
    g_gst_ok = true;
  });
  if (!g_gst_ok) return make_error("GStreamer not available");
  for (const char* name : {"webrtcbin", "appsrc", "rtph264pay", "rtpvp8pay", "nicesrc", "sctpenc", "dtlssrtpenc"}) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (!f) return make_error(std::string("GStreamer element missing: ") + name);
    gst_object_unref(f);
  }
  return {};
}

PeerFactory gst_peer_factory(boost::asio::any_io_executor executor, Runtime* runtime) {
  return [executor, runtime](const PeerConfig& config) -> Result<std::shared_ptr<PeerConnection>> {
    auto peer = std::make_shared<GstPeer>(executor, runtime);
    if (auto s = peer->init(config); !s) return make_error(s.error());
    return std::shared_ptr<PeerConnection>(peer);
  };
}

}  // namespace quelbrin::webrtc
