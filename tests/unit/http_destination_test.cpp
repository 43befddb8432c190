#include <gtest/gtest.h>

#include "util/http_client.hpp"

namespace quelbrin {
namespace {

TEST(HttpDestination, HttpsAnywherePlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://dl.test/agent", true},
      {"HTTPS://dl.test:8443/a?b=c", true},
      {"https://10.0.0.1/agent", true},
      {"http://127.0.0.1:9000/agent", true},
      {"http://127.200.3.4/agent", true},
      {"http://localhost:9000/agent", true},
      {"HTTP://LOCALHOST/agent", true},
      {"http://[::1]:9000/agent", true},
      {"http://dl.test/agent", false},
      {"http://10.213.7.1:9000/agent", false},
      {"http://128.0.0.1/agent", false},
      {"http://127.0.0.1.evil.test/agent", false},
      {"http://localhost.evil.test/agent", false},
      {"http://127.0.0.1@evil.test/agent", false},
      {"http://[::2]/agent", false},
      {"ftp://127.0.0.1/agent", false},
      {"file:///etc/passwd", false},
      {"dl.test/agent", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Status s = http::check_destination(c.url);
    EXPECT_EQ(bool(s), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(s.error(), std::string("yalnızca https kabul edilir (düz http yalnızca bu makineye): ") + c.url);
    }
  }
}

}  // namespace
}  // namespace quelbrin
