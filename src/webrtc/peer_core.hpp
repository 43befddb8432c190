#pragma once
// What webrtcbin's callbacks reach of a peer, weakly: the peer's strand, the lock that
// keeps webrtcbin alive for a call, the handlers, and the watchdogs that report a viewer
// gone silent or a failed path. Everything the callbacks hand over runs on the strand.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "webrtc/gst_glue.hpp"
#include "webrtc/gst_promise.hpp"
#include "webrtc/peer.hpp"

namespace quelbrin::webrtc::gst {

struct PeerHandlers {
  std::mutex mu;
  std::function<void(std::optional<LocalCandidate>)> candidate;
  std::function<void(IceState)> ice;
  std::function<void(PeerState)> peer;
};

// What the webrtcbin callbacks reach, weakly.
struct PeerCore {
  boost::asio::strand<boost::asio::any_io_executor> strand;
  // Held by every use of webrtcbin from the runtime and by the close that frees it: a
  // viewer's signal or a state task racing the close finds `webrtc` empty, never freed.
  std::mutex life_mu;
  GstElement* webrtc = nullptr;  // owned by the pipeline; empty once the peer closed
  // Promises webrtcbin has not answered yet; the close answers them, since a webrtcbin
  // that stops drops its queued operations unanswered.
  std::vector<std::weak_ptr<PromiseWait>> unanswered;
  std::shared_ptr<PeerHandlers> handlers = std::make_shared<PeerHandlers>();
  std::atomic<bool> closed{false};
  // Touched on the strand only.
  std::optional<IceState> last_ice;
  std::optional<PeerState> last_peer;
  bool gathering_done = false;
  bool end_sent = false;
  bool failed_reported = false;
  std::uint64_t candidate_serial = 0;
  // The channels the agent made itself (under life_mu): any other that opens is the viewer's.
  std::vector<const void*> own_channels;
  // Channels the viewer opened, closed one at a time (strand only): SCTP takes one stream
  // reset at a time, and a reset asked for while another is under way is lost, which would
  // leave the viewer's side, and the stream's thread here, open.
  struct ForeignChannel {
    std::shared_ptr<GstWebRTCDataChannel> channel;
    // Its sending element, whose thread webrtcbin keeps running after the close.
    std::shared_ptr<GstElement> source;
  };
  std::deque<ForeignChannel> foreign_waiting;
  std::optional<ForeignChannel> foreign_closing;
  std::chrono::steady_clock::time_point foreign_since;
  bool foreign_channel_logged = false;
  static constexpr std::chrono::milliseconds kForeignCloseWait{2000};
  // The closes begin once the viewer has opened no channel for `kForeignSettle` (or after
  // `kForeignSettleMost` of a burst): a reset asked for while the viewer's own burst of opens
  // was still reconfiguring the association was lost, and every later one with it.
  static constexpr std::chrono::milliseconds kForeignSettle{250};
  static constexpr std::chrono::milliseconds kForeignSettleMost{2000};
  bool foreign_settling = false;
  std::chrono::steady_clock::time_point foreign_burst_start;
  std::chrono::steady_clock::time_point foreign_last_open;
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

  explicit PeerCore(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(ex)) {}

  static std::int64_t steady_ns();

  // Counts every datagram the transport takes in (RTCP, DTLS, SCTP; libnice keeps STUN for
  // itself) and reports the peer failed once the viewer has been silent for the limit.
  void watch_silence(const std::shared_ptr<PeerCore>& self);
  void silence_tick(const std::shared_ptr<PeerCore>& self);

  // A peer that closes normally sends close_notify, which the DTLS decoder passes on as an
  // end of stream towards the SCTP decoder.
  void watch_viewer_close(const std::shared_ptr<PeerCore>& self);

  // A bus error (the SCTP encoder's, when the association is aborted) is a failure only
  // when no close_notify follows it: a browser closing its connection aborts SCTP first
  // and closes DTLS a few milliseconds later.
  void fail_unless_viewer_closes(const std::shared_ptr<PeerCore>& self);

  // webrtcbin emits candidates from its own task queue and the gathering state from the
  // ICE thread, so the state can overtake the last candidates: the end marker goes out
  // once no candidate has come for a short while after gathering completed.
  void schedule_end(const std::shared_ptr<PeerCore>& self);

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
  void await_reply_locked(const std::shared_ptr<PromiseWait>& w);
  void deliver_peer(PeerState s);
  void deliver_ice(IceState s);
  LocalCandidate local_candidate(guint mline, std::string attribute);
  void deliver_candidate(std::optional<LocalCandidate> c);
  // On the strand: closes a channel the viewer opened (one log line per peer).
  void close_foreign_channel(const std::shared_ptr<PeerCore>& self, GstWebRTCDataChannel* channel);
  void settle_foreign(const std::shared_ptr<PeerCore>& self);
  void close_next_foreign(const std::shared_ptr<PeerCore>& self);
  void foreign_tick(const std::shared_ptr<PeerCore>& self);
  void end_foreign_close(bool channel_closed);
};

}  // namespace quelbrin::webrtc::gst
