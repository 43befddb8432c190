#include "webrtc/offer_sdp.hpp"

#include <set>
#include <sstream>
#include <vector>

namespace quelbrin::webrtc {

namespace {

std::vector<std::string> split_lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string complete_offer_sdp(const std::string& sdp, std::uint32_t max_message_size) {
  auto lines = split_lines(sdp);
  // Sections: [start, end) line ranges beginning with "m=".
  std::vector<std::string> out;
  std::string kind;  // "video", "application" or other of the current section
  std::set<std::string> rtx;
  std::set<std::string> remb;
  std::vector<std::string> section;
  bool has_mms = false;

  auto flush = [&] {
    if (kind == "video") {
      // Payload types of the codec itself, not their retransmission formats.
      std::vector<std::string> codecs;
      for (const auto& l : section) {
        if (l.rfind("a=rtpmap:", 0) != 0) continue;
        std::string pt = l.substr(9, l.find(' ') - 9);
        if (l.find(" rtx/") == std::string::npos) codecs.push_back(pt);
      }
      const std::string msid = std::string(kVideoStreamId) + " " + kVideoTrackId;
      bool msid_written = false;
      for (const auto& l : section) {
        if (l.rfind("a=msid:", 0) == 0) continue;
        if (l.rfind("a=ssrc:", 0) == 0 && l.find(" msid:") != std::string::npos) {
          out.push_back(l.substr(0, l.find(" msid:")) + " msid:" + msid);
          continue;
        }
        out.push_back(l);
        if (l.rfind("a=mid:", 0) == 0 && !msid_written) {
          out.push_back("a=msid:" + msid);
          msid_written = true;
        }
        for (const auto& pt : codecs) {
          if (l == "a=rtcp-fb:" + pt + " nack" && !remb.count(pt)) {
            out.push_back("a=rtcp-fb:" + pt + " goog-remb");
            remb.insert(pt);
          }
        }
      }
      if (!msid_written) out.push_back("a=msid:" + msid);
    } else if (kind == "application") {
      for (const auto& l : section) out.push_back(l);
      if (!has_mms) out.push_back("a=max-message-size:" + std::to_string(max_message_size));
    } else {
      for (const auto& l : section) out.push_back(l);
    }
    section.clear();
  };

  for (auto& l : lines) {
    if (l.rfind("m=", 0) == 0) {
      flush();
      kind = l.substr(2, l.find(' ') - 2);
      has_mms = false;
      remb.clear();
    }
    if (kind == "video" && l.rfind("a=rtcp-fb:", 0) == 0 && l.find(" goog-remb") != std::string::npos) {
      remb.insert(l.substr(10, l.find(' ') - 10));
    }
    if (l.rfind("a=max-message-size:", 0) == 0) has_mms = true;
    section.push_back(std::move(l));
  }
  flush();
  std::string text;
  for (const auto& l : out) {
    if (l.empty()) continue;
    text += l;
    text += "\r\n";
  }
  return text;
}

std::vector<std::optional<std::string>> section_mids(const std::string& sdp) {
  std::vector<std::optional<std::string>> mids;
  for (const auto& l : split_lines(sdp)) {
    if (l.rfind("m=", 0) == 0) {
      mids.emplace_back();
    } else if (!mids.empty() && !mids.back() && l.rfind("a=mid:", 0) == 0) {
      mids.back() = l.substr(6);
    }
  }
  return mids;
}

}  // namespace quelbrin::webrtc
