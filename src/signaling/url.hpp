#pragma once
// Absolute URLs as the signaling client and relay discovery take them apart.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/loopback_host.hpp"

namespace quelbrin {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;  // only when the URL names one
  std::string target;  // path and query, at least "/"

  // The named port, else the scheme's default (0 when the scheme has none).
  std::uint16_t effective_port() const;
  // The host without the brackets of an IPv6 address.
  std::string bare_host() const;
};

// The scheme's well-known port: 80 for http and ws, 443 for https and wss, 0 otherwise.
std::uint16_t default_port(std::string_view scheme);

// Nothing when the text is not an absolute URL of the form scheme://authority/...
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace quelbrin
