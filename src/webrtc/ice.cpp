#include "webrtc/ice.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "build_config.hpp"

namespace quelbrin::webrtc {

IceServer default_ice_server() {
  return IceServer{{fmt::format("stun:{}:19302", build::kDefaultStunHost)}, "", ""};
}

void ensure_ice_server(std::vector<IceServer>& servers) {
  if (servers.empty()) servers.push_back(default_ice_server());
}

std::string percent_encode(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

bool is_tls(IceUrl::Scheme s) { return s == IceUrl::Scheme::Stuns || s == IceUrl::Scheme::Turns; }
bool is_turn(IceUrl::Scheme s) { return s == IceUrl::Scheme::Turn || s == IceUrl::Scheme::Turns; }

std::string_view scheme_text(IceUrl::Scheme s) {
  switch (s) {
    case IceUrl::Scheme::Stun: return "stun";
    case IceUrl::Scheme::Stuns: return "stuns";
    case IceUrl::Scheme::Turn: return "turn";
    case IceUrl::Scheme::Turns: return "turns";
  }
  return "stun";
}

}  // namespace

// Errors name the scheme only: a URL the reader cannot take apart may hold anything,
// credentials a server wrongly put into it among them.
Result<IceUrl> parse_ice_url(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return make_error("an ICE server URL without a scheme");
  const std::string scheme = lower(url.substr(0, colon));
  IceUrl out;
  if (scheme == "stun") {
    out.scheme = IceUrl::Scheme::Stun;
  } else if (scheme == "stuns") {
    out.scheme = IceUrl::Scheme::Stuns;
  } else if (scheme == "turn") {
    out.scheme = IceUrl::Scheme::Turn;
  } else if (scheme == "turns") {
    out.scheme = IceUrl::Scheme::Turns;
  } else {
    return make_error("an ICE server URL of an unknown scheme");
  }
  const std::string what(scheme_text(out.scheme));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);

  std::string_view query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close < 3) return make_error(what + " URL with a bad address");
    for (char c : rest.substr(1, close - 1)) {
      if (!is_ipv6_char(c)) return make_error(what + " URL with a bad address");
    }
    out.host = std::string(rest.substr(0, close + 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return make_error(what + " URL with a bad address");
      port_text = rest.substr(1);
      if (port_text.empty()) return make_error(what + " URL with an empty port");
    }
  } else {
    const std::size_t p = rest.find(':');
    std::string_view host = rest.substr(0, p);
    if (host.empty()) return make_error(what + " URL without a host");
    for (char c : host) {
      if (!is_name_char(c)) return make_error(what + " URL with a bad host");
    }
    out.host = std::string(host);
    if (p != std::string_view::npos) {
      port_text = rest.substr(p + 1);
      if (port_text.empty()) return make_error(what + " URL with an empty port");
    }
  }
  if (port_text.empty()) {
    out.port = is_tls(out.scheme) ? 5349 : 3478;
  } else {
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || value > 65535) return make_error(what + " URL with a bad port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return make_error(what + " URL with a bad port");
    out.port = static_cast<std::uint16_t>(value);
  }
  // A STUN URL has no query; one that carries a transport anyway means nothing to STUN.
  if (is_turn(out.scheme) && !query.empty()) {
    const std::string q = lower(query);
    if (q == "transport=udp") {
      out.transport = "udp";
    } else if (q == "transport=tcp") {
      out.transport = "tcp";
    } else {
      return make_error(what + " URL with a transport other than udp or tcp");
    }
  }
  return out;
}

bool offers_turn(const std::vector<IceServer>& servers) {
  for (const auto& server : servers) {
    for (const auto& text : server.urls) {
      auto url = parse_ice_url(text);
      if (url && is_turn(url->scheme)) return true;
    }
  }
  return false;
}

std::string ice_url_text(const IceUrl& url) {
  std::string out = std::string(scheme_text(url.scheme)) + ":" + url.host + ":" + std::to_string(url.port);
  if (!url.transport.empty()) out += "?transport=" + url.transport;
  return out;
}

bool is_ip_literal(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  std::array<unsigned char, 4> v4{};
  return inet_pton(AF_INET, std::string(host).c_str(), v4.data()) == 1;
}

WebRtcBinIce to_webrtcbin_ice(const std::vector<IceServer>& servers) {
  WebRtcBinIce out;
  for (const auto& s : servers) {
    for (const auto& text : s.urls) {
      auto url = parse_ice_url(text);
      if (!url) {
        out.left_out.push_back(url.error());
        continue;
      }
      const std::string where = url->host + ":" + std::to_string(url->port);
      switch (url->scheme) {
        case IceUrl::Scheme::Stun:
          // webrtcbin takes a single STUN server: the first one wins.
          if (!out.stun) out.stun = "stun://" + where;
          break;
        case IceUrl::Scheme::Stuns:
          out.left_out.push_back("stuns:" + where + ": STUN over TLS is not supported");
          break;
        case IceUrl::Scheme::Turn:
        case IceUrl::Scheme::Turns: {
          const std::string scheme(scheme_text(url->scheme));
          if (s.username.empty() || s.credential.empty()) {
            out.left_out.push_back(scheme + ":" + where + ": no username or credential");
            break;
          }
          std::string uri = scheme + "://" + percent_encode(s.username) + ":" + percent_encode(s.credential) + "@" + where;
          if (!url->transport.empty()) uri += "?transport=" + url->transport;
          out.turn.push_back(std::move(uri));
          break;
        }
      }
    }
  }
  return out;
}

bool accept_candidate_ip(std::string_view address) {
  std::string text(address);
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) != 1) return false;  // IPv6 and garbage
  if (v4[0] == 127) return false;
  if (v4 == std::array<unsigned char, 4>{0, 0, 0, 0}) return false;
  if (v4[0] == 169 && v4[1] == 254) return false;
  return true;
}

Result<CandidateInit> parse_candidate_init(const Json& value) {
  if (!value.is_object()) return make_error("ICE parse: candidate is not an object");
  CandidateInit out;
  auto c = value.find("candidate");
  if (c == value.end() || !c->is_string()) return make_error("ICE parse: \"candidate\" must be a string");
  out.candidate = c->get<std::string>();
  auto opt_text = [&](const char* key, std::optional<std::string>& dst) -> Status {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return {};
    if (!it->is_string()) return make_error(std::string("ICE parse: \"") + key + "\" must be a string or null");
    dst = it->get<std::string>();
    return {};
  };
  if (auto s = opt_text("sdpMid", out.sdp_mid); !s) return std::move(s).take_error();
  if (auto s = opt_text("usernameFragment", out.username_fragment); !s) return std::move(s).take_error();
  auto m = value.find("sdpMLineIndex");
  if (m != value.end() && !m->is_null()) {
    if (!m->is_number_integer() || m->get<std::int64_t>() < 0 || m->get<std::int64_t>() > 65535) {
      return make_error("ICE parse: \"sdpMLineIndex\" must be 0..65535 or null");
    }
    out.sdp_mline_index = static_cast<std::uint16_t>(m->get<std::int64_t>());
  }
  return out;
}

Json local_candidate_json(const std::optional<LocalCandidate>& candidate) {
  Json out = Json::object();
  if (!candidate) {
    out["candidate"] = nullptr;
    return out;
  }
  std::string_view attr = candidate->attribute;
  if (attr.substr(0, 2) == "a=") attr.remove_prefix(2);
  if (attr.substr(0, 10) == "candidate:") attr.remove_prefix(10);
  out["candidate"] = "candidate:" + std::string(attr);
  out["sdpMLineIndex"] = candidate->mline_index;
  // A browser looks the candidate's section up by its mid first: a wrong one (such as an
  // empty text) names no section of the offer.
  if (candidate->mid) {
    out["sdpMid"] = *candidate->mid;
  } else {
    out["sdpMid"] = nullptr;
  }
  out["usernameFragment"] = nullptr;
  return out;
}

}  // namespace quelbrin::webrtc
