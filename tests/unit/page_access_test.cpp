#include "app/page_access.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quelbrin::ui {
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

TEST(AccessPolicy, GrantsOnlyTheOwnHostOriginAndToken) {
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
      {"first load with the query", q, {host}, {}, {}, false, true},
      {"later load with the cookie", "/main.js", {host}, {}, {cookie}, false, true},
      {"cookie among others", "/main.js", {host}, {}, {"a=1; " + cookie + "; b=2"}, false, true},
      {"own origin", "/main.js", {host}, {origin}, {cookie}, false, true},
      {"websocket with origin and cookie", "/ws", {host}, {origin}, {cookie}, true, true},
      {"websocket with origin and query", "/ws" + q.substr(1), {host}, {origin}, {}, true, true},
      {"stale cookie of an earlier run beside the right query", q, {host}, {}, {stale}, false, true},
      {"percent-encoded token", "/?token=%61" + kToken.substr(1), {host}, {}, {}, false, true},
      {"no token", "/", {host}, {}, {}, false, false},
      {"wrong query token", "/?token=" + kOther, {host}, {}, {}, false, false},
      {"token one character short", "/?token=" + kToken.substr(1), {host}, {}, {}, false, false},
      {"empty token", "/?token=", {host}, {}, {}, false, false},
      {"only a stale cookie", "/", {host}, {}, {stale}, false, false},
      {"token under another name", "/?tok=" + kToken, {host}, {}, {}, false, false},
      {"foreign host", q, {"evil.example:41234"}, {}, {}, false, false},
      {"localhost is not the bridge", q, {"localhost:41234"}, {}, {}, false, false},
      {"host without port", q, {"127.0.0.1"}, {}, {}, false, false},
      {"other port", q, {"127.0.0.1:41235"}, {}, {}, false, false},
      {"no host", q, {}, {}, {}, false, false},
      {"two hosts", q, {host, host}, {}, {}, false, false},
      {"foreign origin", q, {host}, {"http://evil.example"}, {}, false, false},
      {"opaque origin", q, {host}, {"null"}, {}, false, false},
      {"https origin", q, {host}, {"https://127.0.0.1:41234"}, {}, false, false},
      {"two origins", q, {host}, {origin, origin}, {}, false, false},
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

TEST(AccessPolicy, CookieOnlyAfterAQueryTokenAndItIsHttpOnlyStrict) {
  AccessPolicy policy(kToken, 5000);
  std::string target = "/?token=" + kToken;
  RequestFacts by_query{target, {"127.0.0.1:5000"}, {}, {}, false};
  EXPECT_TRUE(policy.check(by_query).token_in_query);
  std::string cookie = "quelbrin_token=" + kToken;
  RequestFacts by_cookie{"/", {"127.0.0.1:5000"}, {}, {cookie}, false};
  EXPECT_FALSE(policy.check(by_cookie).token_in_query);

  EXPECT_EQ(policy.cookie_header(), "quelbrin_token=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(policy.page_url(), "http://127.0.0.1:5000/?token=" + kToken);
}

TEST(RequestParts, SplitTargetsQueriesAndCookies) {
  EXPECT_EQ(target_path("/a/b?x=1&y"), "/a/b");
  EXPECT_EQ(target_query("/a/b?x=1&y#frag"), "x=1&y");
  EXPECT_EQ(target_query("/a"), "");
  EXPECT_EQ(query_values("a=1&token=x&token=%79&b", "token"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(query_values("token", "token"), (std::vector<std::string>{""}));
  EXPECT_EQ(cookie_values(" a=1 ;quelbrin_token=\"v\"; quelbrin_token=w;x", "quelbrin_token"),
            (std::vector<std::string_view>{"v", "w"}));
}

}  // namespace
}  // namespace quelbrin::ui
