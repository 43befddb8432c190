#pragma once
// Fakes for driving a RemoteSession without webrtcbin.
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/eventually.hpp"
#include "support/pipeline_fakes.hpp"
#include "support/run_on.hpp"
#include "util/runtime.hpp"
#include "viewer/remote_session.hpp"
#include "webrtc/channel_inbox.hpp"

namespace quelbrin::webrtc::testing {

// Records the order of what happens across the fakes.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return events;
  }
};

class FakeChannel final : public DataChannel {
 public:
  FakeChannel(std::string label, DataChannelOptions o, boost::asio::any_io_executor ex)
      : label_(std::move(label)), options(o), inbox(std::make_shared<ChannelInbox>(std::move(ex))) {}
  const std::string& label() const override { return label_; }
  bool is_open() const override { return inbox->is_open(); }
  boost::asio::awaitable<bool> opened() override { co_return co_await inbox->opened(); }
  Status send_text(std::string_view t) override {
    if (!inbox->is_open()) return make_error("channel not open");
    std::lock_guard lk(mu);
    sent.emplace_back(t);
    if (viewer_stalled) unread += t.size();
    return {};
  }
  Status send_binary(std::span<const std::uint8_t>) override { return make_error("not used"); }
  // A viewer that reads nothing: every text sent stays in the channel's buffer.
  std::uint64_t buffered_amount() const override { return unread.load(); }
  void set_message_handler(MessageHandler h) override { inbox->set_handler(std::move(h)); }
  std::vector<std::string> texts() {
    std::lock_guard lk(mu);
    return sent;
  }

  std::string label_;
  DataChannelOptions options;
  std::shared_ptr<ChannelInbox> inbox;
  std::mutex mu;
  std::vector<std::string> sent;
  std::atomic<bool> viewer_stalled{false};
  std::atomic<std::uint64_t> unread{0};
};

using quelbrin::testing::FakeTrack;

class FakeSender final : public VideoSender {
 public:
  FakeSender() {
    auto [t, r] = make_unbounded<std::vector<std::uint8_t>>();
    tx = std::move(t);
    rx.emplace(std::move(r));
  }
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_rtcp() override {
    auto d = co_await rx->recv();
    if (!d) co_return make_error("closed");
    co_return std::move(*d);
  }
  void set_keyframe_hook(std::function<void()> h) override { hook = std::move(h); }
  std::function<void()> hook;
  UnboundedSender<std::vector<std::uint8_t>> tx;
  std::optional<UnboundedReceiver<std::vector<std::uint8_t>>> rx;
};

class FakePeer final : public PeerConnection {
 public:
  FakePeer(boost::asio::any_io_executor ex, Journal* j) : ex_(std::move(ex)), journal(j) {}
  Result<Video> add_video_track(VideoCodec codec) override {
    track->set_codec(codec);
    return Video{track, sender};
  }
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label,
                                                          const DataChannelOptions& o) override {
    if (label == fail_channel) return make_error("refused");
    auto c = std::make_shared<FakeChannel>(label, o, ex_);
    channels.push_back(c);
    return std::shared_ptr<DataChannel>(c);
  }
  // Two sections, as webrtcbin bundles them: the video and the data channels.
  static constexpr const char* kOffer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
  boost::asio::awaitable<Result<std::string>> create_offer() override { co_return std::string(kOffer); }
  boost::asio::awaitable<Status> set_local_description(const std::string&, const std::string& sdp) override {
    local = sdp;
    co_return Status{};
  }
  std::optional<std::string> local_description() override { return local; }
  boost::asio::awaitable<Status> set_remote_description(const std::string& type, const std::string&) override {
    if (refuse_remote) co_return make_error("set_remote_description: refused");
    remote_type = type;
    co_return Status{};
  }
  bool has_remote_description() const override { return !remote_type.empty(); }
  Status add_ice_candidate(const CandidateInit& c) override {
    if (c.candidate == "bad") return make_error("refused");
    added.push_back(c.candidate);
    added_sections.push_back(c.sdp_mline_index);
    return {};
  }
  PeerState state() const override { return state_; }
  void on_local_candidate(std::function<void(std::optional<LocalCandidate>)> h) override { candidate = std::move(h); }
  void on_ice_state(std::function<void(IceState)> h) override { ice = std::move(h); }
  void on_peer_state(std::function<void(PeerState)> h) override { peer = std::move(h); }
  boost::asio::awaitable<void> close() override {
    if (journal) journal->add("peer.close");
    candidate = nullptr;
    ice = nullptr;
    peer = nullptr;
    for (auto& c : channels) c->inbox->mark_closed();
    sender->tx.reset();
    state_ = PeerState::Closed;
    co_return;
  }

  FakeChannel* channel(const std::string& label) {
    for (auto& c : channels) {
      if (c->label() == label) return c.get();
    }
    return nullptr;
  }

  boost::asio::any_io_executor ex_;
  Journal* journal;
  std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>();
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::vector<std::shared_ptr<FakeChannel>> channels;
  std::string fail_channel;
  bool refuse_remote = false;
  std::optional<std::string> local;
  std::string remote_type;
  std::vector<std::string> added;
  std::vector<std::optional<std::uint16_t>> added_sections;
  PeerState state_ = PeerState::New;
  std::function<void(std::optional<LocalCandidate>)> candidate;
  std::function<void(IceState)> ice;
  std::function<void(PeerState)> peer;
};

class FakePipeline final : public viewer::MediaPipeline {
 public:
  FakePipeline(Journal* j, pipeline::PipelineShared s) : journal(j), shared(std::move(s)) {}
  pipeline::KeyframeRequest keyframe_request() const override { return keyframe; }
  void switch_screen(std::size_t index, capture::StreamSize size) override {
    shared.screen_index->store(index);
    shared.stream_size->set(size);
  }
  void stop() override {
    journal->add("pipeline.stop");
    if (throw_on_stop) throw std::runtime_error("stop failed");
  }
  Journal* journal;
  pipeline::PipelineShared shared;
  pipeline::KeyframeRequest keyframe;
  bool throw_on_stop = false;
};

using quelbrin::testing::run_on;

using quelbrin::testing::eventually;

}  // namespace quelbrin::webrtc::testing
