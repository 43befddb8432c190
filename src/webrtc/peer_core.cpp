#include "webrtc/peer_core.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quelbrin::webrtc::gst {

std::int64_t PeerCore::steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PeerCore::watch_silence(const std::shared_ptr<PeerCore>& self) {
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

void PeerCore::silence_tick(const std::shared_ptr<PeerCore>& self) {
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

void PeerCore::watch_viewer_close(const std::shared_ptr<PeerCore>& self) {
  std::lock_guard life(life_mu);
  if (close_watched || closed || !webrtc) return;
  close_watched = true;
  probe_pads_of(
      GST_BIN(webrtc), "sctpdec", "sink", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_EOS) {
          if (auto core = static_cast<Weak<PeerCore>*>(d)->ref.lock()) {
            core->viewer_closed = true;
            core->post([core] { core->deliver_peer(PeerState::Closed); });
          }
        }
        return GST_PAD_PROBE_OK;
      },
      [&self] { return gpointer(new Weak<PeerCore>{self}); }, [](gpointer d) { delete static_cast<Weak<PeerCore>*>(d); });
}

void PeerCore::fail_unless_viewer_closes(const std::shared_ptr<PeerCore>& self) {
  if (closed || viewer_closed) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(strand, kCloseGrace);
  timer->async_wait([self, timer](const boost::system::error_code& ec) {
    if (ec || self->closed || self->viewer_closed) return;
    self->deliver_peer(PeerState::Failed);
  });
}

void PeerCore::schedule_end(const std::shared_ptr<PeerCore>& self) {
  if (!gathering_done || end_sent) return;
  std::uint64_t serial = candidate_serial;
  auto settle = std::make_shared<boost::asio::steady_timer>(strand, std::chrono::milliseconds(250));
  settle->async_wait([self, serial, settle](const boost::system::error_code& ec) {
    if (ec || self->end_sent || self->candidate_serial != serial) return;
    self->end_sent = true;
    self->deliver_candidate(std::nullopt);
  });
}

void PeerCore::await_reply_locked(const std::shared_ptr<PromiseWait>& w) {
  std::erase_if(unanswered, [](const std::weak_ptr<PromiseWait>& p) { return p.expired(); });
  unanswered.push_back(w);
}

void PeerCore::deliver_peer(PeerState s) {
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

void PeerCore::deliver_ice(IceState s) {
  if (closed || last_ice == s) return;
  last_ice = s;
  std::function<void(IceState)> h;
  {
    std::lock_guard lk(handlers->mu);
    h = handlers->ice;
  }
  if (h) h(s);
}

LocalCandidate PeerCore::local_candidate(guint mline, std::string attribute) {
  LocalCandidate c;
  c.attribute = std::move(attribute);
  c.mline_index = static_cast<std::uint16_t>(mline);
  std::lock_guard lk(mids_mu);
  if (mline < mids.size()) c.mid = mids[mline];
  return c;
}

void PeerCore::deliver_candidate(std::optional<LocalCandidate> c) {
  if (closed) return;
  std::function<void(std::optional<LocalCandidate>)> h;
  {
    std::lock_guard lk(handlers->mu);
    h = handlers->candidate;
  }
  if (h) h(std::move(c));
}

namespace {

// The element that sends on channel `id`: the one whose pad feeds the SCTP encoder's stream.
std::shared_ptr<GstElement> channel_source(GstElement* webrtc, int id) {
  std::shared_ptr<GstElement> out;
  const std::string pad_name = "sink_" + std::to_string(id);
  for_each_static_pad(GST_BIN(webrtc), "sctpenc", pad_name.c_str(), [&](GstPad* pad) {
    GstPad* peer = gst_pad_get_peer(pad);
    if (!peer) return;
    if (GstElement* e = gst_pad_get_parent_element(peer)) out.reset(e, [](GstElement* x) { gst_object_unref(x); });
    gst_object_unref(peer);
  });
  return out;
}

}  // namespace

void PeerCore::close_foreign_channel(const std::shared_ptr<PeerCore>& self, GstWebRTCDataChannel* channel) {
  {
    std::lock_guard life(life_mu);
    if (closed || !webrtc) return;
    if (std::find(own_channels.begin(), own_channels.end(), channel) != own_channels.end()) return;
  }
  g_object_ref(channel);
  foreign_waiting.push_back(
      ForeignChannel{std::shared_ptr<GstWebRTCDataChannel>(channel, [](GstWebRTCDataChannel* c) { g_object_unref(c); }),
                     nullptr});
  if (!foreign_channel_logged) {
    foreign_channel_logged = true;
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    log::info(kTarget, "izleyicinin açtığı veri kanalı kapatıldı: {} (bu oturumda sonrakiler de kapatılır)",
              log::outside(label ? label : ""));
    g_free(label);
  }
  const auto now = std::chrono::steady_clock::now();
  foreign_last_open = now;
  if (foreign_closing || foreign_settling) return;
  foreign_settling = true;
  foreign_burst_start = now;
  settle_foreign(self);
}

void PeerCore::settle_foreign(const std::shared_ptr<PeerCore>& self) {
  auto timer = std::make_shared<boost::asio::steady_timer>(strand, std::chrono::milliseconds(50));
  timer->async_wait([self, timer](const boost::system::error_code& ec) {
    if (ec) return;
    if (self->closed) {
      self->foreign_settling = false;
      self->foreign_waiting.clear();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - self->foreign_last_open < kForeignSettle && now - self->foreign_burst_start < kForeignSettleMost) {
      self->settle_foreign(self);
      return;
    }
    self->foreign_settling = false;
    self->close_next_foreign(self);
  });
}

void PeerCore::close_next_foreign(const std::shared_ptr<PeerCore>& self) {
  if (foreign_waiting.empty()) return;
  ForeignChannel next = std::move(foreign_waiting.front());
  foreign_waiting.pop_front();
  {
    std::lock_guard life(life_mu);
    if (closed || !webrtc) {
      foreign_waiting.clear();
      return;
    }
    gint id = -1;
    g_object_get(next.channel.get(), "id", &id, nullptr);
    next.source = channel_source(webrtc, id);
    gst_webrtc_data_channel_close(next.channel.get());
  }
  foreign_closing = std::move(next);
  foreign_since = std::chrono::steady_clock::now();
  foreign_tick(self);
}

void PeerCore::foreign_tick(const std::shared_ptr<PeerCore>& self) {
  auto timer = std::make_shared<boost::asio::steady_timer>(strand, std::chrono::milliseconds(10));
  timer->async_wait([self, timer](const boost::system::error_code& ec) {
    if (ec || !self->foreign_closing) return;
    if (self->closed) {
      self->foreign_closing.reset();
      self->foreign_waiting.clear();
      return;
    }
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING;
    g_object_get(self->foreign_closing->channel.get(), "ready-state", &state, nullptr);
    const bool waited = std::chrono::steady_clock::now() - self->foreign_since >= kForeignCloseWait;
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED && !waited) {
      self->foreign_tick(self);
      return;
    }
    self->end_foreign_close(state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED);
    self->close_next_foreign(self);
  });
}

void PeerCore::end_foreign_close(bool channel_closed) {
  ForeignChannel done = std::move(*foreign_closing);
  foreign_closing.reset();
  // A channel that did not close may still be sending into a full SCTP buffer: stopping its
  // element would wait for that send.
  if (!done.source || !channel_closed) return;
  // Closed, the channel sends nothing more: its element is stopped for good, and the
  // pipeline's own state changes leave it alone from now on.
  std::lock_guard life(life_mu);
  if (closed || !webrtc) return;
  gst_element_set_locked_state(done.source.get(), TRUE);
  gst_element_set_state(done.source.get(), GST_STATE_NULL);
}

}  // namespace quelbrin::webrtc::gst
