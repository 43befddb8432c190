#include "webrtc/ice.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace quelbrin::webrtc {

IceServer default_ice_server() { return IceServer{{"stun:stun.l.google.com:19302"}, "", ""}; }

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

// "stun:host:port" / "stun://host:port" -> the part after the scheme.
std::optional<std::string> after_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() + 1 || url.substr(0, scheme.size()) != scheme || url[scheme.size()] != ':') {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size() + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

WebRtcBinIce to_webrtcbin_ice(const std::vector<IceServer>& servers) {
  WebRtcBinIce out;
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      if (auto rest = after_scheme(url, "stun")) {
        // webrtcbin takes a single STUN server: the first one wins.
        if (!out.stun) out.stun = "stun://" + *rest;
        continue;
      }
      for (std::string_view scheme : {std::string_view("turns"), std::string_view("turn")}) {
        if (auto rest = after_scheme(url, scheme)) {
          out.turn.push_back(std::string(scheme) + "://" + percent_encode(s.username) + ":" +
                             percent_encode(s.credential) + "@" + *rest);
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
