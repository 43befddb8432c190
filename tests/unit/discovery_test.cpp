#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "signaling/discovery.hpp"
#include "signaling/url.hpp"

namespace quelbrin {
namespace {

using namespace std::chrono_literals;

// Scripted endpoints; each request takes `ms` on the manual clock.
class ScriptedHttp final : public DiscoveryHttp {
 public:
  struct Route {
    std::uint16_t status = 200;
    std::string body;
    std::string error;  // non-empty: the request fails
    int ms = 0;
  };
  explicit ScriptedHttp(ManualClock& clock) : clock_(clock) {}
  Result<Reply> get(const std::string& url) override {
    asked.push_back(url);
    auto it = routes.find(url);
    if (it == routes.end()) return make_error("Couldn't connect to server");
    clock_.advance(std::chrono::milliseconds(it->second.ms));
    if (!it->second.error.empty()) return make_error(it->second.error);
    return Reply{it->second.status, it->second.body};
  }
  std::map<std::string, Route> routes;
  std::vector<std::string> asked;

 private:
  ManualClock& clock_;
};

const std::string kOk = R"({"version":1,"relays":[{"id":"x"}]})";

std::string builtin(const char* host) { return "https://" + std::string(host) + ":8443/api/discovery"; }

TEST(DiscoveryUrls, ListOrderAndSources) {
  DiscoverySources src;
  src.discovery_urls = " https://b/api/discovery ,,\u00a0https://a/api/discovery\t, ,https://b/api/discovery,";
  auto urls = build_discovery_urls(src);
  std::vector<std::string> want{"https://a/api/discovery", "https://b/api/discovery",
                                builtin(build::kDiscoveryHostPrimary), builtin(build::kDiscoveryHostSecondary)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(urls, want);

  src.server = "wss://A.example:8443/ws?x=1";
  urls = build_discovery_urls(src);
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls.front(), "https://a.example:8443/api/discovery");
  EXPECT_EQ(urls.size(), want.size() + 1);

  src.server = "https://a/anything";  // derives a URL already in the list: asked once, first
  urls = build_discovery_urls(src);
  EXPECT_EQ(urls.front(), "https://a/api/discovery");
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "https://a/api/discovery"), 1);
  EXPECT_EQ(urls.size(), want.size());
}

TEST(DiscoveryUrls, ServerUrlDerivation) {
  struct Case {
    const char* server;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"wss://relay.example:8443/ws", "https://relay.example:8443/api/discovery"},
                        Case{"wss://relay.example:443/ws", "https://relay.example/api/discovery"},
                        Case{"ws://relay.example:80", "https://relay.example/api/discovery"},
                        Case{"ws://relay.example:443", "https://relay.example:443/api/discovery"},
                        Case{"wss://user:pw@relay.example/ws#f", "https://relay.example/api/discovery"},
                        Case{"wss://[::1]:9000/ws", "https://[::1]:9000/api/discovery"},
                        Case{"relay.example", std::nullopt}, Case{"relay.example:8443", std::nullopt},
                        Case{"", std::nullopt}, Case{"file:///etc/passwd", std::nullopt}}) {
    EXPECT_EQ(server_discovery_url(c.server), c.want) << c.server;
  }
}

TEST(Url, LoopbackHosts) {
  for (const char* h : {"localhost", "127.0.0.1", "127.8.9.10", "[::1]"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"128.0.0.1", "10.0.0.1", "example.com", "localhost.example", "[::2]", ""})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

class DiscoveryRun : public ::testing::Test {
 protected:
  ManualClock clock;
  ScriptedHttp http{clock};
  DiscoveryOutcome<RelayList> run(std::vector<std::string> urls) { return run_discovery(http, clock, urls); }
};

TEST_F(DiscoveryRun, FailedRequestsAreRecordedAndTheNextUrlAsked) {
  http.routes["https://u1"] = {503, "", "", 0};
  http.routes["https://u2"] = {200, R"({"version":2,"relays":[{"id":"a","signaling":"wss://a"}]})", "", 0};
  http.routes["https://u3"] = {200, R"({"version":1,"relays":[{"id":"a","signaling":"wss://a"}]})", "", 0};
  auto r = run({"https://u1", "https://u2", "https://u3", "https://u4"});
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(r->relays.at(0).id, "a");
  EXPECT_EQ(http.asked, (std::vector<std::string>{"https://u1", "https://u2", "https://u3"}))
      << "a relay without host or discovery URL is not probed, and u4 is never asked";

  struct Case {
    std::vector<std::string> urls;
    std::string text;
  };
  http.routes["https://empty"] = {200, R"({"version":1,"relays":[]})", "", 0};
  http.routes["https://nosig"] = {200, R"({"version":1,"relays":[{"id":"a"}]})", "", 0};
  http.routes["https://garbage"] = {200, "<html>", "", 0};
  for (const Case& c : {Case{{"https://u1"}, "HTTP 503"},
                        Case{{"https://u2"}, "Geçersiz discovery yanıtı"},
                        Case{{"https://empty"}, "Geçersiz discovery yanıtı"},
                        Case{{"https://nosig"}, "Uygun relay bulunamadı"},
                        Case{{"https://u1", "https://nosig"}, "HTTP 503"},
                        Case{{"https://u1", "https://down"}, "İstek: Couldn't connect to server"}}) {
    auto failed = run(c.urls);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error_text(), c.text) << c.urls.back();
  }
  auto garbage = run({"https://garbage"});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, DiscoveryError::Kind::Request);
  EXPECT_EQ(garbage.error_text().rfind("İstek: ", 0), 0u);
}

TEST_F(DiscoveryRun, RelaysAreDedupedProbedAndRanked) {
  http.routes["https://d"] = {200, R"({"version":1,"signaling":"wss://default/ws","tlsInsecure":true,"relays":[
      {"id":"slow","host":"slow.example","priority":5},
      {"id":"dead","host":"dead.example:9443","priority":5,"region":"eu"},
      {"id":"fast","discovery":"https://fast.example/probe","signaling":"wss://fast.example:8443/ws","priority":1},
      {"id":"slow","host":"other.example","priority":1},
      {"priority":9},
      {"priority":8},
      {"id":"","signaling":"::not a url","priority":-1},
      {"id":"emptyprobe","discovery":"","priority":-2}]})",
                              "", 30};
  http.routes["https://slow.example/api/discovery"] = {200, kOk, "", 120};
  http.routes["https://fast.example/probe"] = {200, kOk, "", 40};
  http.routes["https://dead.example:9443/api/discovery"] = {200, R"({"version":1,"relays":[]})", "", 5};
  auto r = run({"https://d"});
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_TRUE(r->tls_insecure);

  struct Want {
    std::string id, host, signaling;
    std::uint32_t latency;
    bool reachable;
  };
  const std::vector<Want> want{
      {"fast", "fast.example", "wss://fast.example:8443/ws", 40, true},
      {"slow", "slow.example", "wss://default/ws", 120, true},
      {"relay", "default", "wss://default/ws", 30, false},
      {"dead", "dead.example:9443", "wss://default/ws", 30, false},
      {"", "", "::not a url", 30, false},
      {"emptyprobe", "default", "wss://default/ws", 30, false},
  };
  ASSERT_EQ(r->relays.size(), want.size()) << serialize_relay_status(r->relays);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const RelayStatus& s = r->relays[i];
    EXPECT_EQ(s.id, want[i].id) << i;
    EXPECT_EQ(s.host, want[i].host) << i;
    EXPECT_EQ(s.signaling, want[i].signaling) << i;
    EXPECT_EQ(s.latency_ms, std::optional<std::uint32_t>(want[i].latency)) << i;
    EXPECT_EQ(s.reachable, want[i].reachable) << i;
  }
  EXPECT_EQ(r->relays[3].region, "eu");
  EXPECT_EQ(std::count(http.asked.begin(), http.asked.end(), "https://other.example/api/discovery"), 0)
      << "the second relay with a known id is not probed";
  EXPECT_EQ(std::count(http.asked.begin(), http.asked.end(), ""), 1) << "an empty discovery URL is still asked";
}

TEST_F(DiscoveryRun, SelectTakesTheFirstRecordWithASignalingUrl) {
  RelayList list;
  list.tls_insecure = true;
  list.relays = {{"a", "ha", "", "", 1, true}, {"a", "ha2", "", "wss://a2", 2, true}, {"a", "ha3", "", "wss://a3", 3, true},
                 {"b", "hb", "", "", 1, true}};
  DiscoveryOutcome<RelayList> run_ok(list);
  auto t = select_relay_from(run_ok, "a");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url, "wss://a2");
  EXPECT_EQ(t->source, "user-selected");
  EXPECT_EQ(t->relay_id, std::optional<std::string>("a"));
  EXPECT_EQ(t->relay_host, std::optional<std::string>("ha2"));
  EXPECT_TRUE(t->tls_insecure);
  EXPECT_EQ(select_relay_from(run_ok, "b").error_text(), "Uygun relay bulunamadı");
  EXPECT_EQ(select_relay_from(run_ok, "A").error_text(), "Uygun relay bulunamadı");
  EXPECT_EQ(select_relay_from(DiscoveryOutcome<RelayList>(DiscoveryError::http(502)), "a").error_text(), "HTTP 502");
}

}  // namespace
}  // namespace quelbrin
