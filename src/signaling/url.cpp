#include "signaling/url.hpp"

#include <cctype>
#include <memory>

#include <curl/curl.h>

namespace quelbrin {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::uint16_t ParsedUrl::effective_port() const { return port ? *port : default_port(scheme); }

std::string ParsedUrl::bare_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Only the scheme://authority form; anything else (a bare host, "mailto:") is no URL here.
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  ParsedUrl out;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  out.scheme = lower(*scheme);
  out.host = lower(*host);
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    unsigned long n = 0;
    for (char c : *port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
      if (n > 65535) return std::nullopt;
    }
    // A URL that spells out its scheme's own port names no port.
    if (n != default_port(out.scheme)) out.port = static_cast<std::uint16_t>(n);
  }
  out.target = part(u.get(), CURLUPART_PATH).value_or(std::string());
  if (out.target.empty()) out.target.push_back('/');
  if (auto query = part(u.get(), CURLUPART_QUERY)) out.target += "?" + *query;
  return out;
}

}  // namespace quelbrin
