// A RemoteSession over a fake peer: start wiring, viewer signals, media start, ICE
// reconnection, RTCP, the input channel, notices and close.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "viewer/input_channel.hpp"
#include "support/scratch.hpp"
#include "support/webrtc_fakes.hpp"

namespace quelbrin::viewer {
namespace {

using namespace webrtc::testing;

class FakeClipboard final : public Clipboard {
 public:
  Result<std::string> read_text() override {
    if (!text) return make_error("empty");
    return *text;
  }
  Status write_text(const std::string& t) override {
    text = t;
    writes.push_back(t);
    return {};
  }
  std::optional<std::string> text;
  std::vector<std::string> writes;
};

struct SessionFixture {
  Runtime rt{2, 2};
  ManualClock clock;
  StreamSettings cells;
  Journal journal;
  ClipboardHub hub;
  std::shared_ptr<FakePeer> peer;
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::optional<host::InputReceiver> input_rx;
  std::vector<FakePipeline*> pipelines;
  // Where each pipeline was told to write its samples, and whether it was started on the
  // strand the session was started from.
  std::vector<boost::asio::any_io_executor> pipeline_executors;
  std::vector<bool> started_on_starter;
  // Starts the session from a strand of its own, as the signaling connection does.
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> starter;
  std::atomic<int> failures{0};
  std::atomic<int> viewer_closes{0};
  std::atomic<int> media_ends{0};
  std::atomic<int> cad{0};
  std::mutex mu;
  std::vector<Json> forwarded;  // local candidates to the viewer
  std::unique_ptr<RemoteSession> session;
  Json offer;
  bool throw_on_stop = false;

  // Let the session's tasks see their queues end before the runtime goes: a task frame
  // destroyed by the runtime's shutdown would outlive the cells it waits on.
  ~SessionFixture() {
    {
      std::lock_guard lk(hub.subscribers_mu);
      hub.subscribers.clear();
    }
    session.reset();
    if (peer) {
      run_on(rt, [this]() -> boost::asio::awaitable<void> { co_await peer->close(); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }

  std::shared_ptr<ViewerServices> services() {
    auto s = std::make_shared<ViewerServices>();
    s->executor = rt.executor();
    s->clock = &clock;
    s->stream = &cells;
    s->make_peer = [this](const webrtc::PeerConfig&) -> Result<std::shared_ptr<PeerConnection>> {
      peer = std::make_shared<FakePeer>(rt.executor(), &journal);
      return std::shared_ptr<PeerConnection>(peer);
    };
    s->probe_codec = [](VideoCodec c) { return c == VideoCodec::VP9 ? VideoCodec::VP8 : c; };
    s->start_pipeline = [this](std::shared_ptr<VideoTrack>, boost::asio::any_io_executor ex,
                               pipeline::PipelineShared shared) -> std::unique_ptr<MediaPipeline> {
      auto p = std::make_unique<FakePipeline>(&journal, std::move(shared));
      p->throw_on_stop = throw_on_stop;
      std::lock_guard lk(mu);
      pipelines.push_back(p.get());
      pipeline_executors.push_back(ex);
      started_on_starter.push_back(starter && starter->running_in_this_thread());
      return p;
    };
    s->spawn_input_thread = [this](std::shared_ptr<SharedInputBounds>) -> Result<InputSender> {
      auto [tx, rx] = host::make_input_queue();
      input_rx.emplace(std::move(rx));
      return std::move(tx);
    };
    s->clipboard = clipboard;
    s->hub = &hub;
    s->send_ctrl_alt_del = [this](const NoticeSender&) { ++cad; };
    s->release_freed_memory = [this] { journal.add("memory.release"); };
    s->make_file_transfer = [this](const AppHandle&, const std::string&,
                                   std::shared_ptr<DataChannel>) -> std::shared_ptr<FileTransfer> {
      struct Ft final : FileTransfer {
        Journal* j;
        explicit Ft(Journal* jj) : j(jj) {}
        boost::asio::awaitable<void> handle_message(const ChannelMessage&) override { co_return; }
        boost::asio::awaitable<void> abort_all(const std::string& reason) override {
          j->add("files.abort " + reason);
          co_return;
        }
        boost::asio::awaitable<Status> send_file(const std::filesystem::path&) override { co_return Status{}; }
      };
      return std::make_shared<Ft>(&journal);
    };
    return s;
  }

  Status start(SessionStart args = {}) {
    if (args.viewer_id.empty()) args.viewer_id = "v1";
    if (args.screen.width == 0) {
      args.screen.width = 2560;
      args.screen.height = 1440;
    }
    args.app.runtime = &rt;
    args.forward_candidate = [this](Json j) {
      std::lock_guard lk(mu);
      forwarded.push_back(std::move(j));
    };
    args.on_failure = [this] { ++failures; };
    args.on_closed = [this] { ++viewer_closes; };
    args.on_media_ended = [this] { ++media_ends; };
    Status out;
    auto svc = services();
    run_on(rt, [&]() -> boost::asio::awaitable<void> {
      Result<RemoteSession::Started> r = make_error("not started");
      if (starter) {
        auto on_strand = boost::asio::co_spawn(
            *starter, [&]() -> boost::asio::awaitable<void> { r = co_await RemoteSession::start(args, svc); },
            boost::asio::use_awaitable);
        co_await std::move(on_strand);
      } else {
        r = co_await RemoteSession::start(args, svc);
      }
      if (!r) {
        out = make_error(r.error());
        co_return;
      }
      session = std::move(r->session);
      offer = r->offer;
    });
    return out;
  }
  std::size_t pipeline_count() {
    std::lock_guard lk(mu);
    return pipelines.size();
  }
  FakePipeline* pipeline(std::size_t i) {
    std::lock_guard lk(mu);
    return pipelines.at(i);
  }
};

TEST(WebRtcSessionStart, WiresChannelsCellsAndOffer) {
  SessionFixture f;
  f.cells.image_quality.set(3);
  f.cells.custom_bitrate_kbps.set(40000);
  f.cells.preferred_fps.set(50);
  f.cells.encoder_pref.set(3);  // vp9: announced as the VP8 the encoder really makes
  ASSERT_TRUE(f.start().ok());
  EXPECT_EQ(f.offer, (Json{{"sdp", FakePeer::kOffer}, {"type", "offer"}}));
  EXPECT_EQ(f.peer->track->codec(), VideoCodec::VP8);
  ASSERT_EQ(f.peer->channels.size(), 3u);
  EXPECT_EQ(f.peer->channels[0]->label(), "input");
  EXPECT_FALSE(f.peer->channels[0]->options.ordered.has_value());
  EXPECT_EQ(f.peer->channels[1]->label(), "input-move");
  EXPECT_EQ(f.peer->channels[1]->options.ordered, false);
  EXPECT_EQ(f.peer->channels[1]->options.max_retransmits, 0);
  EXPECT_EQ(f.peer->channels[2]->label(), "files");
  EXPECT_EQ(f.session->bitrate_bps->load(), 25'000'000u);
  EXPECT_EQ(f.session->auto_fps->load(), 50u);
  EXPECT_EQ(f.cells.target_bitrate_kbps.get(), 25000u);
  EXPECT_EQ(f.cells.target_fps.get(), 50u);
  EXPECT_EQ(f.hub.subscribers.size(), 1u);
  f.peer->candidate(std::nullopt);
  ASSERT_EQ(f.forwarded.size(), 1u);
  EXPECT_EQ(json::compact(f.forwarded[0]), R"({"candidate":null})");
}

TEST(WebRtcSessionStart, AFailedChannelClosesWhatWasBuilt) {
  for (const char* label : {"input", "input-move", "files"}) {
    SessionFixture f;
    // The factory creates the peer; make the named channel fail on it.
    auto svc = f.services();
    auto make = svc->make_peer;
    std::string name = label;
    Status s;
    svc->make_peer = [&, make, name](const webrtc::PeerConfig& c) {
      auto r = make(c);
      f.peer->fail_channel = name;
      return r;
    };
    SessionStart args;
    args.viewer_id = "v";
    args.screen.width = 1920;
    args.screen.height = 1080;
    run_on(f.rt, [&]() -> boost::asio::awaitable<void> {
      auto r = co_await RemoteSession::start(args, svc);
      if (!r) s = make_error(r.error());
    });
    ASSERT_FALSE(s.ok());
    std::string expected = name == "input" ? "data_channel: refused"
                           : name == "input-move" ? "data_channel move: refused"
                                                  : "data_channel files: refused";
    EXPECT_EQ(s.error(), expected);
    EXPECT_EQ(f.journal.snapshot(), std::vector<std::string>{"peer.close"});
    EXPECT_TRUE(eventually([&] { return f.input_rx->finished(); })) << "the input thread's senders are gone";
    std::lock_guard lk(f.hub.subscribers_mu);
    EXPECT_TRUE(f.hub.subscribers.empty()) << name << ": the failed start left its clipboard entry";
  }
}

TEST(WebRtcSessionSignals, CandidatesWaitForTheAnswerInOrder) {
  SessionFixture f;
  ASSERT_TRUE(f.start().ok());
  auto cand = [](std::string c) { return Json{{"candidate", std::move(c)}, {"sdpMLineIndex", 0}}; };
  const std::vector<std::string> early = {"candidate:a", "bad", "candidate:c", ""};
  const std::vector<std::string> unknown_types = {"pranswer", "rollback", "Answer"};
  std::vector<Status> early_results, type_results;
  Status null_candidate, answer, late, refused;
  std::vector<std::string> added_before_answer, added_after_answer;
  const Json null_json = Json{{"candidate", nullptr}}, late_json = cand("candidate:d"), bad_json = cand("bad");
  const std::string sdp = "v=0", answer_type = "answer";
  std::vector<Json> early_json;
  for (const auto& c : early) early_json.push_back(cand(c));
  run_on(f.rt, [&]() -> boost::asio::awaitable<void> {
    for (const auto& c : early_json) early_results.push_back(co_await f.session->add_remote_candidate(c));
    null_candidate = co_await f.session->add_remote_candidate(null_json);
    added_before_answer = f.peer->added;
    for (const auto& t : unknown_types) type_results.push_back(co_await f.session->apply_remote_description(t, sdp));
    answer = co_await f.session->apply_remote_description(answer_type, sdp);
    added_after_answer = f.peer->added;
    late = co_await f.session->add_remote_candidate(late_json);
    refused = co_await f.session->add_remote_candidate(bad_json);
  });
  for (const auto& r : early_results) EXPECT_TRUE(r.ok());
  EXPECT_EQ(null_candidate.error().rfind("ICE parse: ", 0), 0u);
  EXPECT_TRUE(added_before_answer.empty());
  for (std::size_t i = 0; i < unknown_types.size(); ++i) {
    EXPECT_EQ(type_results[i].error(), "bilinmeyen sdp tipi: " + unknown_types[i]);
  }
  EXPECT_TRUE(answer.ok());
  // The one the stack refused is logged; the other two still go in, in arrival order.
  EXPECT_EQ(added_after_answer, (std::vector<std::string>{"candidate:a", "candidate:c"}));
  EXPECT_TRUE(late.ok());
  EXPECT_EQ(f.peer->added.back(), "candidate:d");
  EXPECT_EQ(refused.error(), "add_ice_candidate: refused");
}

// A viewer that floods candidates before its answer keeps only the first ones waiting.
TEST(WebRtcSessionSignals, CandidatesBeforeTheAnswerAreBounded) {
  SessionFixture f;
  ASSERT_TRUE(f.start().ok());
  std::vector<Json> flood;
  for (std::size_t i = 0; i < kMaxPendingCandidates + 50; ++i) {
    flood.push_back(Json{{"candidate", "candidate:" + std::to_string(i)}, {"sdpMLineIndex", 0}});
  }
  const std::string sdp = "v=0", answer_type = "answer";
  std::vector<Status> results;
  run_on(f.rt, [&]() -> boost::asio::awaitable<void> {
    for (const auto& c : flood) results.push_back(co_await f.session->add_remote_candidate(c));
    results.push_back(co_await f.session->apply_remote_description(answer_type, sdp));
  });
  for (const auto& r : results) EXPECT_TRUE(r.ok());
  ASSERT_EQ(f.peer->added.size(), kMaxPendingCandidates);
  EXPECT_EQ(f.peer->added.front(), "candidate:0");
  EXPECT_EQ(f.peer->added.back(), "candidate:" + std::to_string(kMaxPendingCandidates - 1));

  // Long ones reach the byte bound first.
  SessionFixture g;
  ASSERT_TRUE(g.start().ok());
  const Json long_one = Json{{"candidate", "candidate:" + std::string(kMaxCandidateBytes - 10, 'x')}, {"sdpMLineIndex", 0}};
  const std::size_t fit = kMaxPendingCandidateBytes / kMaxCandidateBytes;
  run_on(g.rt, [&]() -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < fit + 10; ++i) EXPECT_TRUE((co_await g.session->add_remote_candidate(long_one)).ok());
    EXPECT_TRUE((co_await g.session->apply_remote_description(answer_type, sdp)).ok());
  });
  EXPECT_EQ(g.peer->added.size(), fit);
}

// webrtcbin keeps whatever it is given until the peer closes: a candidate for a section the
// offer does not have, one far longer than any real one, and any number of them.
TEST(WebRtcSessionSignals, CandidatesNameASectionOfTheOfferAndAreBounded) {
  struct Case {
    const char* what;
    Json ice;
    std::optional<std::uint16_t> section;  // nothing: refused
  };
  const std::string line = "candidate:1 1 udp 2122260223 10.1.2.3 40000 typ host";
  const std::vector<Case> cases = {
      {"index only", {{"candidate", line}, {"sdpMLineIndex", 1}}, 1},
      {"mid only", {{"candidate", line}, {"sdpMid", "application1"}}, 1},
      {"the mid decides over the index", {{"candidate", line}, {"sdpMid", "video0"}, {"sdpMLineIndex", 1}}, 0},
      {"an index past the offer", {{"candidate", line}, {"sdpMLineIndex", 7}}, std::nullopt},
      {"an unknown mid", {{"candidate", line}, {"sdpMid", "7"}, {"sdpMLineIndex", 0}}, std::nullopt},
      {"a mid in another letter case", {{"candidate", line}, {"sdpMid", "Video0"}}, std::nullopt},
      {"neither", {{"candidate", line}, {"sdpMid", nullptr}, {"sdpMLineIndex", nullptr}}, std::nullopt},
      {"the longest line taken",
       {{"candidate", "candidate:" + std::string(kMaxCandidateBytes - 10, 'x')}, {"sdpMLineIndex", 0}}, 0},
      {"a longer line", {{"candidate", "candidate:" + std::string(kMaxCandidateBytes, 'x')}, {"sdpMLineIndex", 0}},
       std::nullopt},
      {"a long username fragment",
       {{"candidate", line}, {"sdpMLineIndex", 0}, {"usernameFragment", std::string(kMaxUsernameFragmentBytes + 1, 'u')}},
       std::nullopt},
  };
  for (bool answered : {false, true}) {
    for (const auto& c : cases) {
      SessionFixture f;
      ASSERT_TRUE(f.start().ok());
      const std::string sdp = "v=0", answer_type = "answer";
      Status added;
      run_on(f.rt, [&]() -> boost::asio::awaitable<void> {
        if (answered) (void)co_await f.session->apply_remote_description(answer_type, sdp);
        added = co_await f.session->add_remote_candidate(c.ice);
        if (!answered) (void)co_await f.session->apply_remote_description(answer_type, sdp);
      });
      EXPECT_EQ(added.ok(), c.section.has_value()) << c.what << (added.ok() ? "" : ": " + added.error());
      if (c.section) {
        EXPECT_EQ(f.peer->added_sections, std::vector<std::optional<std::uint16_t>>{c.section}) << c.what;
      } else {
        EXPECT_TRUE(f.peer->added.empty()) << c.what;
        EXPECT_LT(added.error().size(), 200u) << "the refusal does not carry the viewer's text";
      }
    }
  }

  // Over the session's whole life, refused ones counted too: past the bound nothing more
  // reaches the stack, and nothing more is refused into the log.
  SessionFixture f;
  ASSERT_TRUE(f.start().ok());
  const Json good = {{"candidate", line}, {"sdpMLineIndex", 0}};
  const Json unknown = {{"candidate", line}, {"sdpMLineIndex", 9}};
  const std::string sdp = "v=0", answer_type = "answer";
  std::size_t refused = 0;
  run_on(f.rt, [&]() -> boost::asio::awaitable<void> {
    for (std::size_t i = 0; i < 10; ++i) (void)co_await f.session->add_remote_candidate(good);
    (void)co_await f.session->apply_remote_description(answer_type, sdp);
    for (std::size_t i = 0; i < kMaxRemoteCandidates; ++i) {
      if (!(co_await f.session->add_remote_candidate(i % 2 ? good : unknown)).ok()) ++refused;
    }
  });
  EXPECT_EQ(refused, (kMaxRemoteCandidates - 10) / 2);
  EXPECT_EQ(f.peer->added.size(), 10 + (kMaxRemoteCandidates - 10) / 2);
}

TEST(WebRtcSessionMedia, OneStartPerSessionAndSwitchRetargets) {
  SessionFixture f;
  ASSERT_TRUE(f.start().ok());
  // A switch before the connection only moves the stream lock and the input bounds.
  ScreenInfo left{"screen:1", "Ekran 2", std::nullopt, -5120, 0, 5120, 1440, 1, false};
  run_on(f.rt, [&]() -> boost::asio::awaitable<void> {
    auto r = co_await f.session->switch_screen(left);
    EXPECT_EQ(r.value(), (capture::StreamSize{1920, 540}));
  });
  EXPECT_EQ(f.pipeline_count(), 0u);
  EXPECT_EQ(f.session->input_bounds->value.left, -5120);
  EXPECT_EQ(f.session->input_bounds->value.width, 5120u);

  f.peer->state_ = PeerState::Connected;
  f.peer->peer(PeerState::Connecting);
  f.peer->peer(PeerState::Connected);
  f.peer->peer(PeerState::Disconnected);
  f.peer->peer(PeerState::Connected);
  ASSERT_TRUE(eventually([&] { return f.pipeline_count() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(f.pipeline_count(), 1u) << "a second connected transition starts nothing";
  FakePipeline* p = f.pipeline(0);
  EXPECT_EQ(p->shared.screen_index->load(), 1u);
  EXPECT_EQ(p->shared.stream_size->get().width, 1920u);
  EXPECT_EQ(p->shared.stream_size->get().height, 540u);
  EXPECT_EQ(p->shared.log_period, 90u);

  // A running pipeline moves to the picked screen without a restart, with a keyframe.
  (void)p->keyframe.take();
  ScreenInfo primary{"screen:0", "Ekran 1 (birincil)", std::nullopt, 0, 0, 1366, 768, 0, true};
  run_on(f.rt, [&]() -> boost::asio::awaitable<void> { (void)co_await f.session->switch_screen(primary); });
  EXPECT_EQ(f.pipeline_count(), 1u);
  EXPECT_EQ(p->shared.screen_index->load(), 0u);
  EXPECT_EQ(p->shared.stream_size->get().width, 1366u);
  EXPECT_TRUE(p->keyframe.pending());

  f.peer->peer(PeerState::Failed);
  f.peer->peer(PeerState::Failed);
  EXPECT_EQ(f.failures.load(), 2);
  // The viewer's own close is an end of its own, never a failure.
  f.peer->peer(PeerState::Closed);
  EXPECT_EQ(f.viewer_closes.load(), 1);
  EXPECT_EQ(f.failures.load(), 2);
}

TEST(WebRtcSessionMedia, TasksRunOnTheSessionsExecutorNotOnTheStartersStrand) {
  SessionFixture f;
  f.starter.emplace(boost::asio::make_strand(f.rt.executor()));
  ASSERT_TRUE(f.start().ok());
  f.peer->state_ = PeerState::Connected;
  f.peer->peer(PeerState::Connected);
  ASSERT_TRUE(eventually([&] { return f.pipeline_count() == 1; }));
  std::lock_guard lk(f.mu);
  EXPECT_TRUE(f.pipeline_executors[0] == f.rt.executor()) << "sample writes go to the session's executor";
  EXPECT_FALSE(f.started_on_starter[0]) << "the media start ran on the strand that started the session";
}

TEST(WebRtcSessionMedia, IceReconnectForcesOneKeyframePerInterruption) {
  SessionFixture f;
  ASSERT_TRUE(f.start().ok());
  f.peer->ice(IceState::Disconnected);
  f.peer->ice(IceState::Connected);  // no pipeline yet: the flag is cleared, nothing forced
  f.peer->state_ = PeerState::Connected;
  f.peer->peer(PeerState::Connected);
  ASSERT_TRUE(eventually([&] { return f.pipeline_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return f.session->keyframe_slot->request.has_value(); }));
  FakePipeline* p = f.pipeline(0);
  (void)p->keyframe.take();
  f.peer->ice(IceState::Completed);
  EXPECT_FALSE(p->keyframe.pending());
  f.peer->ice(IceState::Disconnected);
  f.peer->ice(IceState::Failed);
  f.peer->ice(IceState::Completed);
  EXPECT_TRUE(p->keyframe.take());
  f.peer->ice(IceState::Connected);
  EXPECT_FALSE(p->keyframe.pending());
  // A keyframe request that reaches the track itself goes to the same flag.
  f.peer->sender->hook();
  EXPECT_TRUE(p->keyframe.pending());
}

TEST(WebRtcSessionMedia, RtcpReaderSurvivesABadDatagramAndEndsWithTheSender) {
  SessionFixture f;
  f.cells.image_quality.set(1);
  ASSERT_TRUE(f.start().ok());
  f.peer->state_ = PeerState::Connected;
  f.peer->peer(PeerState::Connected);
  ASSERT_TRUE(eventually([&] { return f.pipeline_count() == 1; }));
  FakePipeline* p = f.pipeline(0);
  (void)p->keyframe.take();
  f.peer->sender->tx.send({0x00, 0x01});  // not RTCP
  f.peer->sender->tx.send({0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2});
  EXPECT_TRUE(eventually([&] { return p->keyframe.pending(); }));
}

// A pipeline that ends by itself (a failed write, a codec that no longer opens) ends the
// session; the one the session's own close stops does not.
TEST(WebRtcSessionMedia, APipelineThatEndsByItselfEndsTheSession) {
  quelbrin::testing::LogCapture logs;
  SessionFixture f;
  ASSERT_TRUE(f.start().ok());
  f.peer->state_ = PeerState::Connected;
  f.peer->peer(PeerState::Connected);
  ASSERT_TRUE(eventually([&] { return f.pipeline_count() == 1; }));
  FakePipeline* p = f.pipeline(0);
  ASSERT_TRUE(p->shared.on_ended);
  p->shared.on_ended();
  EXPECT_EQ(f.media_ends.load(), 1);
  EXPECT_EQ(f.failures.load(), 0) << "not a network failure";
  EXPECT_NE(logs.take().find("WARN  quelbrin_agent_lib::webrtc_session] video akışı kendiliğinden bitti (v1) — oturum "
                             "kapatılıyor"),
            std::string::npos);

  auto ended_on_close = p->shared.on_ended;
  run_on(f.rt, [&]() -> boost::asio::awaitable<void> { co_await f.session->close(); });
  ended_on_close();
  EXPECT_EQ(f.media_ends.load(), 1);
}

// What the session's threads freed is handed back only once they are all gone: after the
// pipeline's stop and the peer's close.
TEST(WebRtcSessionClose, StopsTransferThenPipelineThenPeerThenReleasesFreedMemory) {
  for (bool throws : {false, true}) {
    SessionFixture f;
    f.throw_on_stop = throws;
    ASSERT_TRUE(f.start().ok());
    f.peer->state_ = PeerState::Connected;
    f.peer->peer(PeerState::Connected);
    ASSERT_TRUE(eventually([&] { return f.pipeline_count() == 1; }));
    run_on(f.rt, [&]() -> boost::asio::awaitable<void> { co_await f.session->close(); });
    EXPECT_EQ(f.journal.snapshot(),
              (std::vector<std::string>{"files.abort session_closed", "pipeline.stop", "peer.close", "memory.release"}));
    EXPECT_TRUE(f.hub.subscribers.empty()) << "a closed session leaves the clipboard list";
    // A connected transition that arrives while closing starts nothing again.
    MediaStartCells cells{"v1", f.session->media, f.session->stream_lock, f.session->video_track,
                          f.session->keyframe_slot, f.session->bitrate_bps, f.session->auto_fps, f.session->notice_tx,
                          std::make_shared<ViewerServices>(*f.services()), f.rt.executor(), f.session->closing,
                          f.session->on_media_ended};
    auto shared_cells = std::make_shared<const MediaStartCells>(cells);
    run_on(f.rt, [&]() -> boost::asio::awaitable<void> { co_await on_peer_connected(shared_cells); });
    EXPECT_EQ(f.pipeline_count(), 1u);
    EXPECT_TRUE(eventually([&] { return f.input_rx->finished(); })) << "closing released the input senders";
  }
}

// Keystrokes a viewer had queued are not typed after the session ended.
TEST(WebRtcSessionClose, TheViewersQueuedInputIsDiscarded) {
  SessionFixture f;
  ASSERT_TRUE(f.start().ok());
  FakeChannel* input = f.peer->channel("input");
  for (int i = 0; i < 3; ++i) input->inbox->deliver({false, R"({"t":"key","key":"a","down":true})"});
  ASSERT_TRUE(eventually([&] { return f.input_rx->queued() == 3; }));
  run_on(f.rt, [&]() -> boost::asio::awaitable<void> { co_await f.session->close(); });
  EXPECT_FALSE(f.input_rx->try_recv());
  EXPECT_TRUE(f.input_rx->finished());
}

TEST(WebRtcSessionClose, NeverConnectedSessionHasNoPipelineStep) {
  SessionFixture f;
  ASSERT_TRUE(f.start().ok());
  run_on(f.rt, [&]() -> boost::asio::awaitable<void> { co_await f.session->close(); });
  EXPECT_EQ(f.journal.snapshot(),
            (std::vector<std::string>{"files.abort session_closed", "peer.close", "memory.release"}));
}

// Name lookups that never answer hold only their share of the blocking pool (one of the
// fixture's two threads): a session still ends, pipeline stop, peer close and all.
TEST(WebRtcSessionClose, EndsWhileNameLookupsHang) {
  SessionFixture f;
  ASSERT_TRUE(f.start().ok());
  f.peer->state_ = PeerState::Connected;
  f.peer->peer(PeerState::Connected);
  ASSERT_TRUE(eventually([&] { return f.pipeline_count() == 1; }));
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  for (int i = 0; i < 8; ++i) {
    f.rt.post_blocking(BlockingKind::NameLookup, [answered] { answered.wait(); });
  }
  auto closing = boost::asio::co_spawn(f.rt.executor(), f.session->close(), boost::asio::use_future);
  const bool ended = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  answer.set_value();
  closing.wait();
  EXPECT_TRUE(ended) << "the close waited for the hung jobs";
  EXPECT_EQ(f.journal.snapshot(),
            (std::vector<std::string>{"files.abort session_closed", "pipeline.stop", "peer.close", "memory.release"}));
}

// ---- input channel ----------------------------------------------------------------------

struct InputFixture {
  Runtime rt{1, 1};
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  ClipboardHub hub;
  int cad = 0;
  std::pair<InputSender, host::InputReceiver> input = host::make_input_queue();
  std::pair<NoticeSender, UnboundedReceiver<Json>> notices = make_unbounded<Json>();
  InputHandler handler{input.first, notices.first, clipboard, &hub, [this](const NoticeSender&) { ++cad; }, &rt, nullptr};

  void receive(ChannelMessage m) {
    run_on(rt, [&]() -> boost::asio::awaitable<void> { co_await handler.on_message(m); });
  }

  template <class Receiver>
  std::vector<Json> drain(Receiver& rx) {
    std::vector<Json> out;
    while (auto v = rx.try_recv()) out.push_back(std::move(*v));
    return out;
  }
};

TEST(InputChannel, ServesClipboardAndCadAndForwardsTheRest) {
  struct Case {
    const char* text;
    int cad;
    bool forwarded;
  };
  for (auto c : {Case{R"({"t":"cad"})", 1, false}, Case{R"({"t":"cad","x":1})", 1, false},
                 Case{R"({"t":"CAD"})", 0, true}, Case{R"({"t":"combo","keys":["Ctrl","ALT","Delete"]})", 1, false},
                 Case{R"({"t":"combo","keys":["control","shift","alt","del"]})", 1, false},
                 Case{R"({"t":"combo","keys":["ctrl","alt"]})", 0, true}, Case{R"({"t":"combo","keys":[]})", 0, true},
                 Case{R"({"t":"combo"})", 0, true}, Case{R"({"t":"combo","keys":"ctrl alt del"})", 0, true},
                 Case{R"({"t":"move","x":0.5,"y":0.5})", 0, true}, Case{R"([1,2])", 0, true}, Case{R"(7)", 0, true},
                 Case{R"({})", 0, true}, Case{R"({"t":5})", 0, true}, Case{R"({"t":"clip_set"})", 0, false},
                 Case{R"({"t":"clip_set","text":5})", 0, false}, Case{R"(not json)", 0, false},
                 // A key given twice keeps its last value, as in the signaling frames.
                 Case{R"({"t":"move","x":0.1,"x":0.5,"y":0.5})", 0, true}, Case{R"({"t":"move","t":"cad"})", 1, false},
                 Case{"{\"t\":\"key\",\"key\":\"\xff\"}", 0, false}}) {
    InputFixture f;
    f.receive(ChannelMessage{false, c.text});
    EXPECT_EQ(f.cad, c.cad) << c.text;
    auto fwd = f.drain(f.input.second);
    EXPECT_EQ(fwd.size(), c.forwarded ? 1u : 0u) << c.text;
    if (c.forwarded && !fwd.empty()) {
      EXPECT_EQ(fwd[0], Json::parse(c.text)) << "forwarded unchanged";
    }
  }
  InputFixture f;
  f.receive(ChannelMessage{true, R"({"t":"move"})"});
  EXPECT_TRUE(f.drain(f.input.second).empty()) << "binary is ignored";
}

TEST(InputChannel, ClipboardRequests) {
  InputFixture f;
  f.receive(ChannelMessage{false, R"({"t":"clip_get"})"});
  auto n = f.drain(f.notices.second);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(json::compact(n[0]), R"({"t":"clip","text":""})") << "unreadable clipboard answers empty";

  f.receive(ChannelMessage{false, R"({"t":"clip_set","text":"merhaba"})"});
  EXPECT_EQ(f.hub.echo_guard, "merhaba");
  EXPECT_EQ(f.clipboard->writes, std::vector<std::string>{"merhaba"});
  f.receive(ChannelMessage{false, R"({"t":"clip_set","text":""})"});
  EXPECT_EQ(f.hub.echo_guard, "");
  f.receive(ChannelMessage{false, R"({"t":"clip_get"})"});
  EXPECT_EQ(json::compact(f.drain(f.notices.second).at(0)), R"({"t":"clip","text":""})");
  EXPECT_TRUE(f.drain(f.input.second).empty());
}

// A viewer that asks for the clipboard faster than it reads the answers: the agent keeps
// one answer on its way, and the requests meanwhile share it.
TEST(InputChannel, ClipboardRequestsShareTheAnswerOnItsWay) {
  SessionFixture f;
  ASSERT_TRUE(f.start().ok());
  auto& input = *f.peer->channels.at(0);
  ASSERT_EQ(input.label(), "input");
  input.inbox->mark_open();
  input.viewer_stalled = true;
  const std::string text(250 * 1024, 'p');
  f.clipboard->text = text;
  auto clips = [&] {
    std::vector<std::string> out;
    for (const auto& t : input.texts()) {
      if (Json::parse(t).value("t", "") == "clip") out.push_back(t);
    }
    return out;
  };
  // Everything the handler and the notice task had before this has been dealt with.
  int probes = 0;
  auto settle = [&] {
    const std::string move = R"({"t":"key","n":)" + std::to_string(++probes) + "}";
    input.inbox->deliver(ChannelMessage{false, move});
    EXPECT_TRUE(eventually([&] {
      auto v = f.input_rx->try_recv();
      return v && *v == Json::parse(move);
    }));
    const Json probe = {{"t", "probe"}, {"n", probes}};
    f.session->notice_tx.send(probe);
    EXPECT_TRUE(eventually([&] {
      auto sent = input.texts();
      return !sent.empty() && sent.back() == json::compact(probe);
    }));
  };
  for (int i = 0; i < 2000; ++i) input.inbox->deliver(ChannelMessage{false, R"({"t":"clip_get"})"});
  settle();
  auto answered = clips();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(Json::parse(answered[0])["text"], text);

  // Once the viewer has read it, the next request gets an answer of its own.
  input.unread = 0;
  input.inbox->deliver(ChannelMessage{false, R"({"t":"clip_get"})"});
  settle();
  EXPECT_EQ(clips().size(), 2u);
}

TEST(InputChannel, MoveChannelForwardsEveryValueAndClosedInputIsHarmless) {
  InputFixture f;
  on_input_move_message(ChannelMessage{false, R"({"t":"clip_get"})"}, f.input.first);
  on_input_move_message(ChannelMessage{false, R"({"t":"cad"})"}, f.input.first);
  on_input_move_message(ChannelMessage{false, "x"}, f.input.first);
  on_input_move_message(ChannelMessage{true, "{}"}, f.input.first);
  on_input_move_message(ChannelMessage{false, R"({"t":"move","x":0.1,"x":0.7})"}, f.input.first);
  auto moved = f.drain(f.input.second);
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[2], (Json{{"t", "move"}, {"x", 0.7}}));
  EXPECT_EQ(f.cad, 0);
  f.input.first.discarder()();
  f.receive(ChannelMessage{false, R"({"t":"move"})"});
  on_input_move_message(ChannelMessage{false, R"({"t":"move"})"}, f.input.first);
}

// What the handler gets for each piece the channel delivers.
std::vector<std::string> joined_pieces(const std::vector<ChannelMessage>& pieces) {
  TextPieces joiner;
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    if (const ChannelMessage* m = joiner.add(p)) out.push_back((m->binary ? "bin:" : "") + m->bytes);
  }
  return out;
}

// A clipboard and a Ctrl+Alt+Del route that finish only once the io thread has run
// something: they prove that the handler left it free while they waited.
TEST(InputChannel, ClipboardAndCadLeaveTheIoThreadFree) {
  Runtime rt(1, 2);
  auto io_ran_meanwhile = [&rt] {
    auto ran = std::make_shared<std::promise<void>>();
    auto seen = ran->get_future();
    boost::asio::post(rt.executor(), [ran] { ran->set_value(); });
    return seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  struct WaitingClipboard final : Clipboard {
    std::function<bool()> wait;
    std::atomic<int> free_reads{0}, free_writes{0};
    Result<std::string> read_text() override {
      if (wait()) ++free_reads;
      return std::string("pano");
    }
    Status write_text(const std::string&) override {
      if (wait()) ++free_writes;
      return {};
    }
  };
  auto clipboard = std::make_shared<WaitingClipboard>();
  clipboard->wait = io_ran_meanwhile;
  std::atomic<int> free_cads{0};
  auto input = host::make_input_queue();
  auto notices = make_unbounded<Json>();
  ClipboardHub hub;
  InputHandler handler{input.first, notices.first, clipboard, &hub,
                       [&](const NoticeSender&) { if (io_ran_meanwhile()) ++free_cads; }, &rt, nullptr};
  for (const char* text : {R"({"t":"clip_get"})", R"({"t":"clip_set","text":"a"})", R"({"t":"cad"})"}) {
    ChannelMessage m{false, text};
    run_on(rt, [&]() -> boost::asio::awaitable<void> { co_await handler.on_message(m); });
  }
  EXPECT_EQ(clipboard->free_reads.load(), 1);
  EXPECT_EQ(clipboard->free_writes.load(), 1);
  EXPECT_EQ(free_cads.load(), 1);
  auto answer = notices.second.try_recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::compact(*answer), R"({"t":"clip","text":"pano"})");
}

TEST(InputChannel, TextAbove64KiBDeliveredInPiecesIsJoined) {
  const std::string big = R"({"t":"clip_set","text":")" + std::string(150'000, 'a') + R"("})";
  const std::string first = big.substr(0, 66'560), second = big.substr(66'560, 66'000), rest = big.substr(132'560);
  const std::string small = R"({"t":"move","x":0.5,"y":0.5})";
  const std::string whole64k = R"({"t":"clip_set","text":")" + std::string(70'000, 'b') + R"("})";
  const std::string garbage(70'000, 'x');
  const std::string unfinished = R"({"t":"clip_set","text":")" + std::string(70'000, 'c');
  const std::string twice = R"({"t":"clip_set","text":"a","text":")" + std::string(90'000, 'd') + R"("})";
  struct Case {
    const char* what;
    std::vector<ChannelMessage> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"pieces of one message", {{false, first}, {false, second}, {false, rest}, {false, small}}, {big, small}},
      {"small messages pass as they are", {{false, small}, {false, "x"}}, {small, "x"}},
      {"a large message delivered whole", {{false, whole64k}, {false, small}}, {whole64k, small}},
      // A short last piece ends the message even when it does not read as JSON.
      {"an ill-formed message", {{false, first}, {false, "tail"}, {false, small}}, {first + "tail", small}},
      {"binary ends the joining", {{false, first}, {true, "b"}, {false, small}}, {"bin:b", small}},
      // Text that no more text can make JSON is refused at once and holds nothing up.
      {"a large text that is no JSON", {{false, garbage}, {false, small}}, {garbage, small}},
      // A large message that only begins like JSON may have been whole: what follows is tried alone too.
      {"a large unfinished message, then a small one", {{false, unfinished}, {false, small}}, {small}},
      {"a large unfinished message, then one in pieces", {{false, unfinished}, {false, first}, {false, second},
                                                           {false, rest}}, {big}},
      {"a key twice in a message in pieces", {{false, twice.substr(0, 70'000)}, {false, twice.substr(70'000)}},
       {twice}},
  };
  for (const auto& c : cases) EXPECT_EQ(joined_pieces(c.in), c.out) << c.what;
  // Joining stops at the largest message the channel takes.
  std::vector<ChannelMessage> endless(5, ChannelMessage{false, std::string(70'000, 'z')});
  endless[0].bytes = "[\"" + endless[0].bytes;
  const auto out = joined_pieces(endless);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 280'002u) << "refused once it is longer than any message";
  EXPECT_EQ(out[1].size(), 70'000u) << "the next piece is no continuation of anything";
}

TEST(Notices, WaitForTheInputChannelToOpen) {
  Runtime rt(1, 1);
  auto ch = std::make_shared<FakeChannel>("input", webrtc::DataChannelOptions{}, rt.executor());
  auto queue = make_unbounded<Json>();
  NoticeSender tx = queue.first;
  auto state = std::make_shared<NoticeTaskState>(std::move(queue.second), ch);
  queue.first.reset();
  std::promise<void> ended;
  boost::asio::co_spawn(rt.executor(), send_notices(state), [&](std::exception_ptr) { ended.set_value(); });
  state.reset();
  // Queued while the viewer is still connecting: must not silence the session.
  tx.send(Json{{"t", "clip"}, {"text", "a"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ch->texts().empty());
  ch->inbox->mark_open();
  tx.send(Json{{"t", "notice"}, {"code", "cad_ok"}});
  ASSERT_TRUE(eventually([&] { return ch->texts().size() == 2; }));
  EXPECT_EQ(ch->texts()[0], R"({"t":"clip","text":"a"})");
  EXPECT_EQ(ch->texts()[1], R"({"code":"cad_ok","t":"notice"})");
  ch->inbox->mark_closed();
  tx.send(Json{{"t", "clip"}, {"text", "b"}});
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(tx.send(Json::object())) << "the ended task closed the queue";
}

}  // namespace
}  // namespace quelbrin::viewer
