#include "viewer/input_channel.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "util/log.hpp"
#include "webrtc/offer_sdp.hpp"

namespace quelbrin::viewer {

namespace {

std::optional<Json> parse_text_message(const ChannelMessage& m) {
  if (m.binary) return std::nullopt;
  // Read as the signaling frames are: ill-formed UTF-8 and text that is not one JSON value
  // are refused, while a key given twice keeps its last value.
  auto parsed = json::parse_keeping_last(m.bytes);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// Runs `work` on the blocking pool when there is one and waits for it.
template <class F>
boost::asio::awaitable<void> off_io_threads(Runtime* runtime, F work) {
  if (runtime) {
    co_await runtime->spawn_blocking(std::move(work));
  } else {
    work();
  }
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
  if (json::compact(message).size() > webrtc::kMaxMessageSize) return std::nullopt;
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

boost::asio::awaitable<void> InputHandler::on_message(const ChannelMessage& message) const {
  auto value = parse_text_message(message);
  if (!value) co_return;
  const Json& v = *value;
  if (v.is_object() && !v.empty()) {
    auto t = v.find("t");
    if (t != v.end() && t->is_string()) {
      const auto& type = t->get_ref<const std::string&>();
      if (type == "clip_set") {
        auto text = v.find("text");
        if (text == v.end() || !text->is_string()) co_return;
        std::string s = text->get<std::string>();
        if (hub) {
          std::lock_guard lk(hub->guard_mu);
          hub->echo_guard = s;
        }
        Status w;
        // Named, not a temporary in the co_await (coroutine rule 1 in the README).
        auto write = [&] { w = clipboard ? clipboard->write_text(s) : Status(make_error("clipboard: not available")); };
        co_await off_io_threads(runtime, write);
        if (!w) log::warn(log::target::kWebRtcSession, "pano yazma: {}", w.error());
        co_return;
      }
      if (type == "clip_get") {
        if (clip_answer && !clip_answer->claim()) co_return;
        std::string text;
        auto read = [&] {
          if (!clipboard) return;
          if (auto r = clipboard->read_text()) text = std::move(r).value();
        };
        co_await off_io_threads(runtime, read);
        auto answer = clip_message(std::move(text));
        if (!answer) {
          log::warn(log::target::kWebRtcSession, "pano metni kanal için çok büyük, boş gönderiliyor");
          answer = clip_message("");
        }
        if (clip_answer) {
          clip_answer->put(std::move(*answer));
          notices.send(Json());
        } else {
          notices.send(std::move(*answer));
        }
        co_return;
      }
      if (type == "cad" || (type == "combo" && names_ctrl_alt_del(v.value("keys", Json())))) {
        if (send_ctrl_alt_del) {
          auto route = [this] { send_ctrl_alt_del(notices); };
          co_await off_io_threads(runtime, route);
        }
        co_return;
      }
    }
  }
  input.send(std::move(*value));
}

const ChannelMessage* TextPieces::finish(std::string text) {
  whole_ = ChannelMessage{false, std::move(text)};
  pending_.clear();
  starts_.clear();
  return &whole_;
}

const ChannelMessage* TextPieces::add(const ChannelMessage& piece) {
  if (piece.binary) {
    // Binary means nothing on these channels; it also ends any text being joined.
    pending_.clear();
    starts_.clear();
    return &piece;
  }
  if (pending_.empty()) {
    if (piece.bytes.size() < split_piece_min_ || json::read_as_value(piece.bytes) != json::Reading::Unfinished) {
      return &piece;
    }
    pending_ = piece.bytes;
    starts_.assign(1, 0);
    return nullptr;
  }
  starts_.push_back(pending_.size());
  pending_ += piece.bytes;
  std::vector<std::size_t> open;
  for (std::size_t start : starts_) {
    const std::string_view text = std::string_view(pending_).substr(start);
    if (text.size() > webrtc::kMaxMessageSize) continue;  // longer than any message the channel takes
    const json::Reading reading = json::read_as_value(text);
    if (reading == json::Reading::Value) return finish(std::string(text));
    if (reading == json::Reading::Unfinished) open.push_back(start);
  }
  // A short piece is the last of its message: whatever is joined is whole, and ill-formed.
  if (piece.bytes.size() < split_piece_min_ || open.empty()) return finish(std::move(pending_));
  const std::size_t first = open.front();
  pending_.erase(0, first);
  starts_.clear();
  for (std::size_t start : open) starts_.push_back(start - first);
  return nullptr;
}

void on_input_move_message(const ChannelMessage& message, const InputSender& input) {
  if (auto value = parse_text_message(message)) input.send(std::move(*value));
}

bool ClipAnswerSlot::claim() {
  std::lock_guard lk(mu_);
  if (pending_) return false;
  if (auto ch = channel.lock(); ch && ch->buffered_amount() >= kClipAnswerBufferedMark) return false;
  pending_ = true;
  return true;
}

void ClipAnswerSlot::put(Json answer) {
  std::lock_guard lk(mu_);
  answer_ = std::move(answer);
}

std::optional<Json> ClipAnswerSlot::take() {
  std::lock_guard lk(mu_);
  return std::exchange(answer_, std::nullopt);
}

void ClipAnswerSlot::handed_over() {
  std::lock_guard lk(mu_);
  pending_ = false;
}

boost::asio::awaitable<void> send_notices(std::shared_ptr<NoticeTaskState> state) {
  UnboundedReceiver<Json>& notices = state->notices;
  const std::shared_ptr<DataChannel>& input = state->channel;
  for (;;) {
    auto next = co_await notices.recv();
    if (!next) co_return;
    if (!input->is_open() && !co_await input->opened()) {
      log::debug(log::target::kWebRtcSession, "notice gönderilemedi: {}", "input channel closed");
      co_return;
    }
    const bool answer = next->is_null();
    if (answer) {
      std::optional<Json> taken = state->clip_answer ? state->clip_answer->take() : std::nullopt;
      if (!taken) continue;
      *next = std::move(*taken);
    }
    Status s = input->send_text(json::compact(*next));
    // Cleared only now, so that a request coming meanwhile sees the answer either queued or
    // counted in the channel's buffer.
    if (answer) state->clip_answer->handed_over();
    if (!s) {
      log::debug(log::target::kWebRtcSession, "notice gönderilemedi: {}", s.error());
      co_return;
    }
  }
}

}  // namespace quelbrin::viewer
