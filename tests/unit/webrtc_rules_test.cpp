// The pure rules of a session's transport: stream size, local address filter, ICE server
// URIs, candidate records and the offer completion.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "capture/scale.hpp"

#include "webrtc/ice.hpp"
#include "webrtc/offer_sdp.hpp"

namespace quelbrin::webrtc {
namespace {

TEST(StreamSize, CapsFitsAndKeepsSidesEven) {
  struct Case {
    std::uint32_t w, h, ew, eh;
  };
  for (auto c : {Case{1920, 1080, 1920, 1080}, Case{1366, 768, 1366, 768}, Case{1280, 1024, 1280, 1024},
                 Case{2560, 1440, 1920, 1080}, Case{3840, 2160, 1920, 1080}, Case{7680, 4320, 1920, 1080},
                 Case{1920, 1200, 1728, 1080}, Case{2880, 1800, 1728, 1080}, Case{3440, 1440, 1920, 802},
                 Case{5120, 1440, 1920, 540}, Case{1601, 901, 1600, 900}, Case{1, 1, 0, 0}, Case{100000, 1, 1920, 2}}) {
    EXPECT_EQ(capture::stream_size_for(c.w, c.h), (capture::StreamSize{c.ew, c.eh})) << c.w << "x" << c.h;
  }
}

TEST(LocalAddressFilter, RefusesLoopbackUnspecifiedLinkLocalAndIpv6) {
  for (const char* ok : {"192.168.1.10", "10.0.0.5", "0.0.0.1", "169.253.0.1", "10.213.7.1"}) {
    EXPECT_TRUE(accept_candidate_ip(ok)) << ok;
  }
  for (const char* bad : {"127.0.0.1", "127.5.5.5", "0.0.0.0", "169.254.7.9", "::1", "fe80::1", "2001:db8::1",
                          "::ffff:10.0.0.5", "", "10.0.0", "host.example"}) {
    EXPECT_FALSE(accept_candidate_ip(bad)) << bad;
  }
}

TEST(IceServers, DefaultStunIsTheBuildsHostOnPort19302) {
  std::vector<IceServer> none;
  ensure_ice_server(none);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], (IceServer{{fmt::format("stun:{}:19302", build::kDefaultStunHost)}, "", ""}));
  auto url = parse_ice_url(none[0].urls[0]);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->port, 19302);
  std::vector<IceServer> given{IceServer{{"turn:t.example"}, "u", "p"}};
  ensure_ice_server(given);
  EXPECT_EQ(given.size(), 1u) << "a list of its own gets no default";
}

TEST(IceServers, UrlsAreReadInAnyLetterCaseWithTheirDefaultPorts) {
  using S = IceUrl::Scheme;
  struct Case {
    const char* url;
    std::optional<IceUrl> want;
  };
  const Case cases[] = {
      {"stun:stun.example", IceUrl{S::Stun, "stun.example", 3478, ""}},
      {"STUN:Stun.Example:19302", IceUrl{S::Stun, "Stun.Example", 19302, ""}},
      {"stun://10.0.0.1:3479", IceUrl{S::Stun, "10.0.0.1", 3479, ""}},
      {"stuns:s.example", IceUrl{S::Stuns, "s.example", 5349, ""}},
      {"Turn:t.example?transport=UDP", IceUrl{S::Turn, "t.example", 3478, "udp"}},
      {"turn:t.example:80?transport=tcp", IceUrl{S::Turn, "t.example", 80, "tcp"}},
      {"TURNS:t.example", IceUrl{S::Turns, "t.example", 5349, ""}},
      {"turn:[2001:db8::1]:3478", IceUrl{S::Turn, "[2001:db8::1]", 3478, ""}},
      {"stun:s.example?transport=udp", IceUrl{S::Stun, "s.example", 3478, ""}},
      {"http://x", std::nullopt},
      {"stun", std::nullopt},
      {"stun:", std::nullopt},
      {"stun::3478", std::nullopt},
      {"stun:s.example:", std::nullopt},
      {"stun:s.example:0", std::nullopt},
      {"stun:s.example:65536", std::nullopt},
      {"stun:s.example:34a", std::nullopt},
      {"turn:user:secret@t.example", std::nullopt},
      {"turn:t.example/path", std::nullopt},
      {"turn:t.example?transport=sctp", std::nullopt},
      {"turn:[2001:db8::1", std::nullopt},
      {"turn:[::1]x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_ice_url(c.url);
    if (!c.want) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().find("secret"), std::string::npos) << "an error never repeats the URL";
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error();
    EXPECT_EQ(*got, *c.want) << c.url;
  }
  EXPECT_EQ(ice_url_text(*parse_ice_url("TURN:t.example?transport=TCP")), "turn:t.example:3478?transport=tcp");
  EXPECT_TRUE(is_ip_literal("10.1.2.3"));
  EXPECT_TRUE(is_ip_literal("[::1]"));
  EXPECT_FALSE(is_ip_literal("relay.example"));
  EXPECT_FALSE(is_ip_literal("10.1.2"));
}

TEST(IceServers, WebrtcbinUrisAndWhatIsLeftOut) {
  auto ice = to_webrtcbin_ice({IceServer{{"STUN:a.example:3478", "stun:b.example:3478"}, "", ""},
                               IceServer{{"turn:t.example:3478?transport=udp", "TURNS:t.example", "http://x"},
                                         "user:1@x/y", "p%ss word"},
                               IceServer{{"turn:bare.example", "stuns:s.example"}, "", ""},
                               IceServer{{"turn:half.example"}, "user", ""}});
  EXPECT_EQ(ice.stun, "stun://a.example:3478");  // webrtcbin holds one STUN server
  // Credentials can never add an '@', ':' or '/' of their own to the URI.
  EXPECT_EQ(ice.turn, (std::vector<std::string>{"turn://user%3A1%40x%2Fy:p%25ss%20word@t.example:3478?transport=udp",
                                                "turns://user%3A1%40x%2Fy:p%25ss%20word@t.example:5349"}));
  EXPECT_EQ(ice.left_out, (std::vector<std::string>{"an ICE server URL of an unknown scheme",
                                                    "turn:bare.example:3478: no username or credential",
                                                    "stuns:s.example:5349: STUN over TLS is not supported",
                                                    "turn:half.example:3478: no username or credential"}));
}

TEST(Candidates, LocalObjectHasTheFourKeysInOrderAndNamesItsSection) {
  struct Case {
    LocalCandidate in;
    const char* json;
  };
  for (const auto& c : {
           Case{{"candidate:1 1 UDP 2015363327 10.213.7.1 53135 typ host", 0, "video0"},
                R"({"candidate":"candidate:1 1 UDP 2015363327 10.213.7.1 53135 typ host","sdpMLineIndex":0,"sdpMid":"video0","usernameFragment":null})"},
           Case{{"a=candidate:2 1 TCP 1 10.0.0.1 9 typ host tcptype active", 1, "application1"},
                R"({"candidate":"candidate:2 1 TCP 1 10.0.0.1 9 typ host tcptype active","sdpMLineIndex":1,"sdpMid":"application1","usernameFragment":null})"},
           // A section the offer gave no mid: the index alone names it.
           Case{{"3 1 UDP 5 10.0.0.2 7 typ relay raddr 10.0.0.9 rport 4", 2, std::nullopt},
                R"({"candidate":"candidate:3 1 UDP 5 10.0.0.2 7 typ relay raddr 10.0.0.9 rport 4","sdpMLineIndex":2,"sdpMid":null,"usernameFragment":null})"},
       }) {
    EXPECT_EQ(json::compact(local_candidate_json(c.in)), c.json);
  }
  EXPECT_EQ(json::compact(local_candidate_json(std::nullopt)), R"({"candidate":null})");
}

// What the agent sends is what its own reader of the viewer's candidates takes back,
// section mid and index included.
TEST(Candidates, LocalObjectRoundTripsThroughTheRemoteReader) {
  for (const LocalCandidate& c : {LocalCandidate{"candidate:1 1 UDP 2015363327 10.213.7.1 53135 typ host", 0, "video0"},
                                  LocalCandidate{"a=candidate:2 1 TCP 1 10.0.0.1 9 typ host tcptype passive", 1,
                                                 "application1"},
                                  LocalCandidate{"3 1 UDP 5 10.0.0.2 7 typ srflx raddr 10.0.0.9 rport 4", 2, std::nullopt}}) {
    const Json sent = Json::parse(json::compact(local_candidate_json(c)));
    auto back = parse_candidate_init(sent);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->candidate, sent["candidate"].get<std::string>());
    EXPECT_EQ(back->candidate.rfind("candidate:", 0), 0u);
    EXPECT_EQ(back->candidate.find("candidate:", 1), std::string::npos) << back->candidate;
    EXPECT_EQ(back->sdp_mid, c.mid);
    EXPECT_EQ(back->sdp_mline_index, c.mline_index);
    EXPECT_EQ(back->username_fragment, std::nullopt);
  }
}

TEST(Candidates, SectionMidsFollowTheOfferSections) {
  const std::string offer =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 application1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=rtpmap:96 H264/90000\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 97\r\na=sendonly\r\n";
  const std::vector<std::optional<std::string>> want = {"video0", "application1", std::nullopt};
  EXPECT_EQ(section_mids(offer), want);
  EXPECT_TRUE(section_mids("v=0\r\na=mid:x\r\n").empty()) << "a mid outside any section names none";
}

TEST(Candidates, RemoteRecordIsReadStrictly) {
  struct Case {
    const char* json;
    bool ok;
  };
  for (auto c : {Case{R"({"candidate":"candidate:1 1 UDP 1 10.0.0.1 1 typ host","sdpMid":"0","sdpMLineIndex":0})", true},
                 Case{R"({"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})", true},
                 Case{R"({"candidate":"x","other":1})", true}, Case{R"({"candidate":"x","sdpMLineIndex":65535})", true},
                 Case{R"(null)", false}, Case{R"({"candidate":null})", false}, Case{R"({})", false},
                 Case{R"({"candidate":5})", false}, Case{R"({"candidate":"x","sdpMLineIndex":70000})", false},
                 Case{R"({"candidate":"x","sdpMLineIndex":-1})", false},
                 Case{R"({"candidate":"x","sdpMLineIndex":"0"})", false}, Case{R"({"candidate":"x","sdpMid":1})", false}}) {
    auto r = parse_candidate_init(Json::parse(c.json));
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    if (!r.ok()) {
      EXPECT_EQ(r.error().rfind("ICE parse: ", 0), 0u);
    }
  }
}

TEST(OfferSdp, AddsReceiverEstimateAndMessageSizeOnce) {
  const std::string in =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\n"
      "a=rtcp-fb:96 nack pli\r\na=rtpmap:97 rtx/90000\r\na=rtcp-fb:97 nack\r\na=fmtp:97 apt=96\r\n"
      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n";
  std::string out = complete_offer_sdp(in);
  EXPECT_NE(out.find("a=rtcp-fb:96 nack\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 nack pli\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("97 goog-remb"), std::string::npos) << "not on the retransmission format";
  EXPECT_NE(out.find("a=sctp-port:5000\r\na=max-message-size:262144\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=rtcp-fb:97 nack\r\na=fmtp:97 apt=96\r\na=msid:quelbrin video\r\nm=application"),
            std::string::npos)
      << "a section without a mid gets its msid at its end: " << out;
  EXPECT_EQ(complete_offer_sdp(out), out) << "applying it twice changes nothing";
}

TEST(OfferSdp, TheVideoTrackIsAnnouncedAsVideoInTheStreamQuelbrin) {
  const std::string in =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\na=rtpmap:96 VP8/90000\r\na=mid:video0\r\n"
      "a=msid:other track\r\na=ssrc:11 msid:quelbrin webrtctransceiver1\r\na=ssrc:11 cname:c\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
  std::string out = complete_offer_sdp(in);
  EXPECT_NE(out.find("a=mid:video0\r\na=msid:quelbrin video\r\na=ssrc:11 msid:quelbrin video\r\na=ssrc:11 cname:c\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("a=msid:other"), std::string::npos);
  EXPECT_EQ(out.find("msid:", out.find("m=application")), std::string::npos) << "the data section has no track";
  EXPECT_EQ(complete_offer_sdp(out), out);
}

}  // namespace
}  // namespace quelbrin::webrtc
