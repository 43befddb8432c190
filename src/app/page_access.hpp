#pragma once
// Who may talk to the page bridge: a request must carry this run's random token in its
// cookie, name the bridge itself as Host and, when it says where it comes from, come from
// the page's own origin. A WebSocket upgrade must always say so. Anything else is refused
// before it reaches the page files or the command handler.
//
// The token is never taken from a URL: whatever a browser keeps of URLs (its cache, its
// history) would keep the token with them. The window gets the cookie from its shell
// before the first load; a test browser sets it from the URL file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quelbrin {

inline constexpr std::string_view kTokenCookie = "quelbrin_token";

// 32 random bytes from OpenSSL, as 64 lower-case hex digits.
Result<std::string> generate_access_token();

// The parts of one request that the decision looks at; every field as often as it came.
struct RequestFacts {
  std::string_view target;  // "/path?query"
  std::vector<std::string_view> hosts;
  std::vector<std::string_view> origins;
  std::vector<std::string_view> cookies;
  bool websocket = false;
};

struct AccessDecision {
  bool granted = false;
  std::string_view reason;  // why it was refused; never contains the token
};

class AccessPolicy {
 public:
  AccessPolicy(std::string token, std::uint16_t port);

  AccessDecision check(const RequestFacts& request) const;

  const std::string& host() const { return host_; }      // "127.0.0.1:PORT"
  const std::string& origin() const { return origin_; }  // "http://127.0.0.1:PORT"
  // The secret itself: for the window's cookie and the URL file only, never for a log.
  const std::string& token() const { return token_; }
  // The URL that opens the page; it holds no token.
  std::string page_url() const;

 private:
  bool token_matches(std::string_view candidate) const;

  std::string token_;
  std::string host_;
  std::string origin_;
};

// "/a/b?x=1" -> "/a/b".
std::string_view target_path(std::string_view target);
// Every value of the cookie `name` in one Cookie field.
std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name);

}  // namespace quelbrin
