#include "app/page_access.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quelbrin {
namespace {

const std::string kToken(64, 'a');
const std::string kOther(64, 'b');

TEST(AccessToken, Is32RandomBytesInHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto t = generate_access_token();
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(AccessPolicy, GrantsOnlyTheOwnHostOriginAndCookieToken) {
  AccessPolicy policy(kToken, 41234);
  const std::string host = "127.0.0.1:41234";
  const std::string origin = "http://127.0.0.1:41234";
  const std::string q = "/?token=" + kToken;
  const std::string cookie = "quelbrin_token=" + kToken;
  const std::string stale = "quelbrin_token=" + kOther;
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string target;
    V hosts, origins, cookies;
    bool websocket;
    bool granted;
  };
  const Case cases[] = {
      {"first load with the cookie", "/", {host}, {}, {cookie}, false, true},
      {"later load with the cookie", "/main.js", {host}, {}, {cookie}, false, true},
      {"cookie among others", "/main.js", {host}, {}, {"a=1; " + cookie + "; b=2"}, false, true},
      {"own origin", "/main.js", {host}, {origin}, {cookie}, false, true},
      {"websocket with origin and cookie", "/ws", {host}, {origin}, {cookie}, true, true},
      {"stale cookie of an earlier run beside the right one", "/", {host}, {}, {stale + "; " + cookie}, false, true},
      {"the token in the query grants nothing", q, {host}, {}, {}, false, false},
      {"websocket with the token in the query", "/ws" + q.substr(1), {host}, {origin}, {}, true, false},
      {"no token", "/", {host}, {}, {}, false, false},
      {"wrong cookie token", "/", {host}, {}, {stale}, false, false},
      {"token one character short", "/", {host}, {}, {"quelbrin_token=" + kToken.substr(1)}, false, false},
      {"empty token", "/", {host}, {}, {"quelbrin_token="}, false, false},
      {"token under another name", "/", {host}, {}, {"token=" + kToken}, false, false},
      {"foreign host", "/", {"evil.example:41234"}, {}, {cookie}, false, false},
      {"localhost is not the bridge", "/", {"localhost:41234"}, {}, {cookie}, false, false},
      {"host without port", "/", {"127.0.0.1"}, {}, {cookie}, false, false},
      {"other port", "/", {"127.0.0.1:41235"}, {}, {cookie}, false, false},
      {"no host", "/", {}, {}, {cookie}, false, false},
      {"two hosts", "/", {host, host}, {}, {cookie}, false, false},
      {"foreign origin", "/", {host}, {"http://evil.example"}, {cookie}, false, false},
      {"opaque origin", "/", {host}, {"null"}, {cookie}, false, false},
      {"https origin", "/", {host}, {"https://127.0.0.1:41234"}, {cookie}, false, false},
      {"two origins", "/", {host}, {origin, origin}, {cookie}, false, false},
      {"websocket without origin", "/ws", {host}, {}, {cookie}, true, false},
      {"websocket from a foreign origin", "/ws", {host}, {"http://evil.example"}, {cookie}, true, false},
  };
  for (const auto& c : cases) {
    RequestFacts f;
    f.target = c.target;
    f.hosts.assign(c.hosts.begin(), c.hosts.end());
    f.origins.assign(c.origins.begin(), c.origins.end());
    f.cookies.assign(c.cookies.begin(), c.cookies.end());
    f.websocket = c.websocket;
    auto d = policy.check(f);
    EXPECT_EQ(d.granted, c.granted) << c.what << " (" << d.reason << ")";
    if (!d.granted) {
      EXPECT_FALSE(d.reason.empty()) << c.what;
      EXPECT_EQ(std::string(d.reason).find(kToken), std::string::npos);
    }
  }
}

TEST(AccessPolicy, ThePageUrlHoldsNoToken) {
  AccessPolicy policy(kToken, 5000);
  EXPECT_EQ(policy.page_url(), "http://127.0.0.1:5000/");
  EXPECT_EQ(policy.token(), kToken);
}

TEST(RequestParts, SplitTargetsAndCookies) {
  EXPECT_EQ(target_path("/a/b?x=1&y"), "/a/b");
  EXPECT_EQ(target_path("/a"), "/a");
  EXPECT_EQ(cookie_values(" a=1 ;quelbrin_token=\"v\"; quelbrin_token=w;x", "quelbrin_token"),
            (std::vector<std::string_view>{"v", "w"}));
}

}  // namespace
}  // namespace quelbrin
