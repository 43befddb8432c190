#include "webrtc/input_channel.hpp"

#include <algorithm>
#include <cctype>

#include "util/log.hpp"
#include "webrtc/offer_sdp.hpp"

namespace quelbrin::webrtc {

namespace {

std::optional<Json> parse_text_message(const ChannelMessage& m) {
  if (m.binary) return std::nullopt;
  // The strict reader refuses ill-formed UTF-8 as well as text that is not one JSON value.
  auto parsed = json::parse_strict(m.bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Every key name compared here is ASCII and no non-ASCII character lower-cases into one of
// its letters, so ASCII lower-casing decides exactly as full Unicode lower-casing would.
std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<Json> clip_message(std::string text) {
  Json message = Json::object();
  message["t"] = "clip";
  message["text"] = std::move(text);
  if (json::compact(message).size() > kMaxMessageSize) return std::nullopt;
  return message;
}

bool names_ctrl_alt_del(const Json& keys) {
  if (!keys.is_array()) return false;
  bool ctrl = false, alt = false, del = false;
  for (const auto& k : keys) {
    if (!k.is_string()) continue;
    std::string n = lower_ascii(k.get<std::string>());
    ctrl = ctrl || n == "ctrl" || n == "control";
    alt = alt || n == "alt";
    del = del || n == "del" || n == "delete";
  }
  return ctrl && alt && del;
}

void InputHandler::on_message(const ChannelMessage& message) const {
  auto value = parse_text_message(message);
  if (!value) return;
  const Json& v = *value;
  if (v.is_object() && !v.empty()) {
    auto t = v.find("t");
    if (t != v.end() && t->is_string()) {
      const auto& type = t->get_ref<const std::string&>();
      if (type == "clip_set") {
        auto text = v.find("text");
        if (text == v.end() || !text->is_string()) return;
        std::string s = text->get<std::string>();
        if (hub) {
          std::lock_guard lk(hub->guard_mu);
          hub->echo_guard = s;
        }
        Status w = clipboard ? clipboard->write_text(s) : Status(make_error("clipboard: not available"));
        if (!w) log::warn(log::target::kWebRtcSession, "pano yazma: {}", w.error());
        return;
      }
      if (type == "clip_get") {
        std::string text;
        if (clipboard) {
          if (auto r = clipboard->read_text()) text = std::move(r).value();
        }
        auto answer = clip_message(std::move(text));
        if (!answer) {
          log::warn(log::target::kWebRtcSession, "pano metni kanal için çok büyük, boş gönderiliyor");
          answer = clip_message("");
        }
        notices.send(std::move(*answer));
        return;
      }
      if (type == "cad" || (type == "combo" && names_ctrl_alt_del(v.value("keys", Json())))) {
        if (send_ctrl_alt_del) send_ctrl_alt_del(notices);
        return;
      }
    }
  }
  input.send(std::move(*value));
}

namespace {
bool one_json_value(std::string_view text) { return json::parse_strict(text).ok(); }
}  // namespace

const ChannelMessage* TextPieces::add(const ChannelMessage& piece) {
  if (piece.binary) {
    // Binary means nothing on these channels; it also ends any text being joined.
    pending_.clear();
    return &piece;
  }
  if (pending_.empty()) {
    if (piece.bytes.size() < kSplitPieceMin || one_json_value(piece.bytes)) return &piece;
    pending_ = piece.bytes;
    return nullptr;
  }
  pending_ += piece.bytes;
  if (piece.bytes.size() < kSplitPieceMin || one_json_value(pending_) || pending_.size() > kMaxMessageSize) {
    // Whole, or never to be: an ill-formed or oversized message goes on to be refused.
    whole_ = ChannelMessage{false, std::move(pending_)};
    pending_.clear();
    return &whole_;
  }
  return nullptr;
}

void on_input_move_message(const ChannelMessage& message, const InputSender& input) {
  if (auto value = parse_text_message(message)) input.send(std::move(*value));
}

boost::asio::awaitable<void> send_notices(std::shared_ptr<NoticeTaskState> state) {
  UnboundedReceiver<Json>& notices = state->first;
  const std::shared_ptr<DataChannel>& input = state->second;
  for (;;) {
    auto next = co_await notices.recv();
    if (!next) co_return;
    if (!input->is_open() && !co_await input->opened()) {
      log::debug(log::target::kWebRtcSession, "notice gönderilemedi: {}", "input channel closed");
      co_return;
    }
    Status s = input->send_text(json::compact(*next));
    if (!s) {
      log::debug(log::target::kWebRtcSession, "notice gönderilemedi: {}", s.error());
      co_return;
    }
  }
}

}  // namespace quelbrin::webrtc
