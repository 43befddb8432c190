// The shared HTTP client against servers on loopback: plain http reaches only this machine,
// and a redirect is held to the same rule as the first address, so no one on the path can
// steer a discovery answer or a download onto an address in the clear.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "signaling/discovery.hpp"
#include "util/http_client.hpp"

namespace quelbrin {
namespace {

using testing::LoopbackServer;
using testing::TestPki;

TEST(HttpDestination, RedirectsAreCheckedLikeTheFirstAddress) {
  TestPki pki{"IP:127.0.0.1"};
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  ::setenv("SSL_CERT_FILE", pki.ca_pem.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  LoopbackServer secure(&pki);
  LoopbackServer plain(nullptr);
  const std::string https = fmt::format("https://127.0.0.1:{}", secure.port());
  const std::string http = fmt::format("http://127.0.0.1:{}", plain.port());
  plain.route("/list", {200, "plain answer"});
  secure.route("/list", {200, "secure answer"});
  secure.redirect("/to-remote-plain", 302, "http://relay.test/list");
  secure.redirect("/to-local-plain", 307, http + "/list");
  secure.redirect("/to-secure", 301, "/list");
  secure.redirect("/to-file", 302, "file:///etc/passwd");
  secure.redirect("/loop", 302, "/loop");

  struct Case {
    std::string url;
    const char* body;     // nullptr: refused
    const char* refused;  // the address the refusal names
  };
  const Case cases[] = {
      {https + "/list", "secure answer", nullptr},
      {http + "/list", "plain answer", nullptr},
      {fmt::format("http://localhost:{}/list", plain.port()), "plain answer", nullptr},
      {https + "/to-secure", "secure answer", nullptr},
      {https + "/to-local-plain", "plain answer", nullptr},
      {"http://relay.test/list", nullptr, "http://relay.test/list"},
      {https + "/to-remote-plain", nullptr, "http://relay.test/list"},
      {https + "/to-file", nullptr, "file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    http::Request request;
    request.url = c.url;
    request.time_limit = std::chrono::seconds(20);
    auto reply = http::get_whole(*http::curl_client(), request, 1 << 16);
    if (c.body) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, c.body) << "the sink sees only the last response";
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(),
                std::string("yalnızca https kabul edilir (düz http yalnızca bu makineye): ") + c.refused);
    }
  }

  // Discovery asks through the same client: a relay list picked over the network in the
  // clear never reaches it.
  auto discovery = make_curl_discovery_http();
  auto listed = discovery->get(https + "/to-remote-plain");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "yalnızca https kabul edilir (düz http yalnızca bu makineye): http://relay.test/list");
  auto local = discovery->get(https + "/to-local-plain");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->body, "plain answer");

  http::Request looping;
  looping.url = https + "/loop";
  auto endless = http::get_whole(*http::curl_client(), looping, 1 << 16);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "Maximum (10) redirects followed");
  const auto targets = secure.http_targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/loop"), 11);
}

}  // namespace
}  // namespace quelbrin
