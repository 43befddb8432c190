#include "app/page_access.hpp"

#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "util/hex.hpp"

namespace quelbrin {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> generate_access_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return make_error(fmt::format("RAND_bytes: {}", ERR_error_string(ERR_get_error(), nullptr)));
  }
  std::string out = to_hex(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::vector<std::string_view> cookie_values(std::string_view header, std::string_view name) {
  std::vector<std::string_view> out;
  while (!header.empty()) {
    auto semi = header.find(';');
    auto pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(pair.substr(0, eq)) != name) continue;
    auto value = trim(pair.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out.push_back(value);
  }
  return out;
}

AccessPolicy::AccessPolicy(std::string token, std::uint16_t port)
    : token_(std::move(token)), host_(fmt::format("127.0.0.1:{}", port)), origin_("http://" + host_) {}

bool AccessPolicy::token_matches(std::string_view candidate) const {
  return !token_.empty() && candidate.size() == token_.size() &&
         CRYPTO_memcmp(candidate.data(), token_.data(), token_.size()) == 0;
}

AccessDecision AccessPolicy::check(const RequestFacts& request) const {
  AccessDecision d;
  if (request.hosts.size() != 1 || request.hosts.front() != host_) {
    d.reason = "foreign Host";
    return d;
  }
  if (request.origins.size() > 1 || (request.origins.size() == 1 && request.origins.front() != origin_)) {
    d.reason = "foreign Origin";
    return d;
  }
  if (request.websocket && request.origins.empty()) {
    d.reason = "WebSocket without Origin";
    return d;
  }
  // Cookies ignore the port, so a cookie left by an earlier run may ride along with the
  // right one: one matching token is enough, and any number of wrong ones grant nothing.
  bool offered = false;
  bool matched = false;
  for (auto header : request.cookies) {
    for (auto v : cookie_values(header, kTokenCookie)) {
      offered = true;
      if (token_matches(v)) matched = true;
    }
  }
  if (!matched) {
    d.reason = offered ? "wrong token" : "no token";
    return d;
  }
  d.granted = true;
  return d;
}

std::string AccessPolicy::page_url() const { return origin_ + "/"; }

}  // namespace quelbrin
