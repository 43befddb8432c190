// The webrtcbin peer connection on its own: the offer it builds, the local addresses it
// hands to libnice and the close that leaves no webrtcbin thread behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <future>
#include <thread>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <glib.h>

#include "util/runtime.hpp"
#include "webrtc/gst_peer.hpp"
#include "webrtc/offer_sdp.hpp"
#include "support/run_on.hpp"

namespace quelbrin::webrtc {
namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

using quelbrin::testing::run_on;

struct Offer {
  std::string sdp;
  std::vector<std::optional<LocalCandidate>> candidates;
};

Offer make_offer(Runtime& rt, VideoCodec codec, PeerConfig cfg) {
  Offer out;
  std::mutex mu;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto made = gst_peer_factory(rt.executor(), &rt)(cfg);
    EXPECT_TRUE(made.ok()) << made.error();
    if (!made) co_return;
    auto pc = *made;
    std::promise<void> gathered;
    bool once = false;
    pc->on_local_candidate([&](const std::optional<LocalCandidate>& c) {
      std::lock_guard lk(mu);
      out.candidates.push_back(c);
      if (!c && !once) {
        once = true;
        gathered.set_value();
      }
    });
    EXPECT_TRUE(pc->add_video_track(codec).ok());
    EXPECT_TRUE(pc->create_data_channel("input", {}).ok());
    DataChannelOptions unordered;
    unordered.ordered = false;
    unordered.max_retransmits = 0;
    EXPECT_TRUE(pc->create_data_channel("input-move", unordered).ok());
    auto offer = co_await pc->create_offer();
    EXPECT_TRUE(offer.ok()) << offer.error();
    if (offer) {
      auto s = co_await pc->set_local_description("offer", *offer);
      EXPECT_TRUE(s.ok()) << s.error();
      out.sdp = pc->local_description().value_or("");
    }
    auto f = gathered.get_future();
    co_await rt.spawn_blocking([&] { f.wait_for(std::chrono::seconds(10)); });
    co_await pc->close();
  });
  return out;
}

TEST(WebRtcPeer, OfferCarriesOneCodecWithFeedbackAndTheDataSection) {
  ASSERT_TRUE(ensure_gstreamer().ok()) << ensure_gstreamer().error();
  struct Case {
    VideoCodec codec;
    const char* rtpmap;
  };
  for (auto c : {Case{VideoCodec::H264, "H264/90000"}, Case{VideoCodec::VP8, "VP8/90000"},
                 Case{VideoCodec::AV1, "AV1/90000"}}) {
    Runtime rt(2, 2);
    Offer o = make_offer(rt, c.codec, PeerConfig{});
    SCOPED_TRACE(o.sdp);
    std::smatch m;
    // The one codec the probe chose, and its retransmission format.
    std::size_t rtpmaps = 0;
    const std::regex rtpmap("a=rtpmap:\\d+ ([A-Za-z0-9]+)/");
    for (std::sregex_iterator i(o.sdp.begin(), o.sdp.end(), rtpmap), e; i != e; ++i) {
      ++rtpmaps;
      std::string enc = (*i)[1].str();
      EXPECT_TRUE(enc == "rtx" || std::string(c.rtpmap).rfind(enc, 0) == 0) << enc;
    }
    EXPECT_EQ(rtpmaps, 2u);
    EXPECT_NE(o.sdp.find(c.rtpmap), std::string::npos);
    for (const char* fb : {"goog-remb", "ccm fir", "nack pli"}) EXPECT_NE(o.sdp.find(fb), std::string::npos) << fb;
    EXPECT_NE(o.sdp.find("a=rtcp-fb:96 nack\r\n"), std::string::npos);
    EXPECT_NE(o.sdp.find("a=sendonly"), std::string::npos);
    EXPECT_NE(o.sdp.find("a=group:BUNDLE"), std::string::npos);
    EXPECT_EQ(o.sdp.find("profile-level-id"), std::string::npos);
    if (c.codec == VideoCodec::H264) {
      EXPECT_NE(o.sdp.find("packetization-mode=1"), std::string::npos);
    }
    EXPECT_NE(o.sdp.find("m=application"), std::string::npos);
    ASSERT_TRUE(std::regex_search(o.sdp, m, std::regex("a=max-message-size:(\\d+)")));
    // A file chunk of 128 KiB with its 20-byte header must fit in one message.
    EXPECT_GE(std::stoul(m[1].str()), 128u * 1024 + 20);
    EXPECT_EQ(o.sdp.find("m=audio"), std::string::npos);
    // The browser shows the track in the stream "quelbrin" under the id "video".
    const std::string video = o.sdp.substr(o.sdp.find("m=video"), o.sdp.find("m=application") - o.sdp.find("m=video"));
    EXPECT_NE(video.find("\r\na=msid:quelbrin video\r\n"), std::string::npos) << video;
    // Every codec asks the viewer to show frames without a playout delay.
    EXPECT_NE(video.find("\r\na=extmap:1 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"),
              std::string::npos)
        << video;
  }
}

TEST(WebRtcPeer, OnlyFilteredAddressesBecomeCandidatesAndCloseEndsItsThreads) {
  ASSERT_TRUE(ensure_gstreamer().ok());
  Runtime rt(2, 2);
  // Warm up GStreamer's own process-wide threads before counting.
  (void)make_offer(rt, VideoCodec::H264, PeerConfig{});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::size_t before = thread_count();

  PeerConfig cfg;
  cfg.accept_local_address = [](std::string_view a) { return a == "127.0.0.1"; };
  Offer o = make_offer(rt, VideoCodec::H264, cfg);
  ASSERT_FALSE(o.candidates.empty());
  EXPECT_FALSE(o.candidates.back().has_value()) << "gathering ends with the end marker";
  // Each candidate names its section by the offer's own mid, as a browser looks it up.
  const auto mids = section_mids(o.sdp);
  ASSERT_EQ(mids.size(), 2u) << o.sdp;
  EXPECT_EQ(mids[0], "video0");
  EXPECT_EQ(mids[1], "application1");
  std::size_t hosts = 0;
  for (const auto& c : o.candidates) {
    if (!c) continue;
    const std::string& line = c->attribute;
    EXPECT_EQ(line.rfind("candidate:", 0), 0u) << line;
    ASSERT_LT(c->mline_index, mids.size()) << line;
    EXPECT_EQ(c->mid, mids[c->mline_index]) << line;
    if (line.find(" typ host") == std::string::npos) continue;
    ++hosts;
    EXPECT_NE(line.find(" 127.0.0.1 "), std::string::npos) << line;
  }
  EXPECT_GT(hosts, 0u);

  for (int i = 0; i < 50 && thread_count() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(thread_count(), before);
}

// A viewer's signal that arrives as the session closes on another thread must find the
// peer closed, not a freed webrtcbin.
TEST(WebRtcPeer, EveryEntryPointRefusesOnceThePeerIsClosed) {
  ASSERT_TRUE(ensure_gstreamer().ok());
  Runtime rt(2, 2);
  CandidateInit candidate;
  candidate.candidate = "candidate:1 1 UDP 2122252543 10.1.2.3 40000 typ host";
  candidate.sdp_mline_index = 0;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto made = gst_peer_factory(rt.executor(), &rt)(PeerConfig{});
    EXPECT_TRUE(made.ok());
    if (!made) co_return;
    auto pc = *made;
    EXPECT_TRUE(pc->add_video_track(VideoCodec::H264).ok());
    EXPECT_TRUE(pc->create_data_channel("input", {}).ok());
    auto offer = co_await pc->create_offer();
    EXPECT_TRUE(offer.ok());
    const std::string sdp = offer ? *offer : std::string();
    co_await pc->close();

    EXPECT_FALSE(pc->add_ice_candidate(candidate).ok());
    EXPECT_FALSE(pc->create_data_channel("late", {}).ok());
    EXPECT_FALSE(pc->add_video_track(VideoCodec::VP8).ok());
    EXPECT_FALSE(pc->local_description().has_value());
    EXPECT_EQ(pc->state(), PeerState::Closed);
    EXPECT_FALSE((co_await pc->create_offer()).ok());
    const std::string offer_type = "offer", answer_type = "answer";
    EXPECT_FALSE((co_await pc->set_local_description(offer_type, sdp)).ok());
    Status remote = co_await pc->set_remote_description(answer_type, sdp);
    EXPECT_EQ(remote.error().rfind("set_remote_description: ", 0), 0u) << remote.error();
    co_await pc->close();  // a second close is harmless
  });
}

// Counts GLib's and GStreamer's critical warnings (a call on an object that is gone) while
// it lives.
class CriticalCount {
 public:
  CriticalCount() {
    for (const char* domain : kDomains) {
      ids_.push_back(g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                                       &CriticalCount::count, &n_));
    }
  }
  ~CriticalCount() {
    for (std::size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }
  int value() const { return n_.load(); }

 private:
  static void count(const gchar*, GLogLevelFlags, const gchar*, gpointer n) { ++*static_cast<std::atomic<int>*>(n); }
  static constexpr const char* kDomains[] = {nullptr, "GLib", "GLib-GObject", "GStreamer"};
  std::vector<guint> ids_;
  std::atomic<int> n_{0};
};

// The same race as it happens: signals from one thread while the runtime closes the peer.
TEST(WebRtcPeer, SignalsRacingACloseNeverReachAFreedWebrtcbin) {
  ASSERT_TRUE(ensure_gstreamer().ok());
  CriticalCount criticals;
  Runtime rt(2, 2);
  CandidateInit candidate;
  candidate.candidate = "candidate:1 1 UDP 2122252543 10.1.2.3 40000 typ host";
  candidate.sdp_mline_index = 0;
  for (int round = 0; round < 10; ++round) {
    std::shared_ptr<PeerConnection> pc;
    run_on(rt, [&]() -> boost::asio::awaitable<void> {
      auto made = gst_peer_factory(rt.executor(), &rt)(PeerConfig{});
      EXPECT_TRUE(made.ok());
      if (!made) co_return;
      pc = *made;
      (void)pc->add_video_track(VideoCodec::H264);
      auto offer = co_await pc->create_offer();
      const std::string offer_type = "offer";
      if (offer) (void)co_await pc->set_local_description(offer_type, *offer);
    });
    ASSERT_TRUE(pc);
    std::atomic<bool> stop{false};
    std::thread viewer([&] {
      while (!stop.load()) {
        (void)pc->add_ice_candidate(candidate);
        (void)pc->local_description();
        (void)pc->state();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run_on(rt, [&]() -> boost::asio::awaitable<void> { co_await pc->close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.store(true);
    viewer.join();
    EXPECT_EQ(pc->state(), PeerState::Closed);
  }
  EXPECT_EQ(criticals.value(), 0) << "a call reached a webrtcbin that was gone";
}

}  // namespace
}  // namespace quelbrin::webrtc
