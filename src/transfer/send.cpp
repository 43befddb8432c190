// The sending side: the local user's file is offered to the viewer and, once accepted,
// streamed in chunks while the channel's send buffer stays below its high-water mark.
#include "transfer/file_transfer.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // coroutine rule 5 in the README

#include <vector>

#include "transfer/answer_cell.hpp"
#include "transfer/file_names.hpp"
#include "util/log.hpp"

namespace quelbrin::transfer {

namespace {
constexpr const char* kTarget = log::target::kFileTransfer;
constexpr const char* kStalledText = "Dosya gönderimi durdu: karşı taraf veri almıyor";
constexpr const char* kStoppedText = "Dosya gönderimi durdu: ";
constexpr const char* kSessionClosedText = "Dosya gönderimi durdu: oturum kapandı";

// Gives the send's claim on the one-transfer rule back on every way out of it, unless an
// abort or close that took its offer did so already (another send may hold the rule now).
struct SendingClaimRelease {
  std::atomic<std::uint64_t>& flag;
  std::uint64_t claim;
  ~SendingClaimRelease() {
    std::uint64_t held = claim;
    flag.compare_exchange_strong(held, 0);
  }
};

}  // namespace

// Marks the stream as running for the close, which then tells the viewer; ends that mark
// on every way out. A close that came between the viewer's accept and the mark found
// nothing to tell, so the mark does it.
class FileTransferState::StreamMark {
 public:
  StreamMark(FileTransferState& s, const std::string& id) : s_(s) {
    std::lock_guard lk(s_.stream_mu_);
    if (s_.closed_reason_) {
      closed_ = true;
      s_.send_json(Json{{"t", "file_abort"}, {"id", id}, {"reason", *s_.closed_reason_}});
      return;
    }
    s_.streaming_id_ = id;
  }
  ~StreamMark() {
    std::lock_guard lk(s_.stream_mu_);
    s_.streaming_id_.reset();
  }
  StreamMark(const StreamMark&) = delete;
  StreamMark& operator=(const StreamMark&) = delete;
  bool closed() const { return closed_; }

 private:
  FileTransferState& s_;
  bool closed_ = false;
};

std::optional<std::string> FileTransferState::closed_reason() const {
  std::lock_guard lk(stream_mu_);
  return closed_reason_;
}

Status FileTransferState::send_in_stream(const std::function<Status()>& send) {
  std::lock_guard lk(stream_mu_);
  if (closed_reason_) return make_error(kSessionClosedText);
  return send();
}

Status FileTransferState::end_stream(const std::string& id_text, const std::string& name, std::uint64_t size,
                                     std::uint64_t sent, const std::string& text, const std::string& reason) {
  {
    // The close has told the viewer already; a channel that is gone takes nothing.
    std::lock_guard lk(stream_mu_);
    if (!closed_reason_ && channel_->is_open()) {
      send_json(Json{{"t", "file_abort"}, {"id", id_text}, {"reason", reason}});
    }
  }
  Json e = event("error");
  e["id"] = id_text;
  e["name"] = name;
  e["size"] = size;
  e["received"] = sent;
  e["direction"] = "out";
  emit_event(std::move(e));
  return make_error(text);
}

boost::asio::awaitable<Status> FileTransferState::send_file(const std::filesystem::path& path) {
  const std::uint64_t claim = ++last_claim_;
  std::uint64_t none = 0;
  if (!sending_.compare_exchange_strong(none, claim)) co_return make_error("Başka bir dosya aktarımı sürüyor");
  SendingClaimRelease release{sending_, claim};
  if (closed_reason()) co_return make_error(kSessionClosedText);
  {
    auto slot = co_await incoming_.lock();
    if (slot->has_value()) co_return make_error("Gelen dosya aktarımı sürüyor");
  }
  auto size = file_length(path);
  if (!size) co_return make_error(size.error());
  if (*size == 0 || *size > kMaxTransferSize) co_return make_error("Dosya boyutu geçersiz veya 200 MB üstü");
  const std::string last = path.filename().string();
  const std::string name = sanitize_file_name(last.empty() ? std::string("file") : last);
  const TransferId id = random_transfer_id();
  const std::string id_text = id_hex(id);
  remember_transfer_id(id);

  auto cell = std::make_shared<AnswerCell>();
  bool closed = false;
  {
    auto slot = co_await pending_.lock();
    // A stale offer left here has its answer closed by the replacement.
    *slot = PendingOffer{id_text, AnswerSender(cell), claim};
    // A close that took the slot before the offer was in it has not seen the offer.
    if (closed_reason()) {
      slot->reset();
      closed = true;
    }
  }
  if (closed) co_return make_error(kSessionClosedText);
  Json sending = event("sending");
  sending["id"] = id_text;
  sending["name"] = name;
  sending["size"] = *size;
  emit_event(std::move(sending));
  send_json(Json{{"t", "file_offer"}, {"id", id_text}, {"name", name}, {"size", *size}});

  const Answer answer = co_await wait_for_answer(cell, *clock_, kAnswerWait);
  if (answer == Answer::TimedOut) co_return make_error("Dosya onayı zaman aşımı");
  if (answer == Answer::Rejected) co_return make_error("Karşı taraf dosyayı reddetti");

  StreamMark streaming(*this, id_text);
  if (streaming.closed()) co_return end_stream(id_text, name, *size, 0, kSessionClosedText, "");
  // The viewer has accepted and waits for chunks: a file that cannot be read after all
  // ends the transfer for it as well.
  auto file = open_for_reading(path);
  if (!file) co_return end_stream(id_text, name, *size, 0, file.error(), file.error());
  std::vector<std::uint8_t> buffer(kChunkPayloadSize);
  std::uint32_t index = 0;
  std::uint64_t sent = 0;
  for (;;) {
    auto n = file->read_some(buffer);
    if (!n) co_return end_stream(id_text, name, *size, sent, n.error(), n.error());
    if (*n == 0) break;
    const auto frame = build_chunk(id, index, std::span<const std::uint8_t>(buffer.data(), *n));
    // Nothing goes on into a channel that took a chunk no longer: the viewer's file would
    // miss it, and the end would still read as sent.
    if (Status st = send_in_stream([&] { return channel_->send_binary(frame); }); !st) {
      if (closed_reason()) co_return end_stream(id_text, name, *size, sent, st.error(), "");
      log::warn(kTarget, "files chunk gönderilemedi: {}", st.error());
      co_return end_stream(id_text, name, *size, sent, kStoppedText + st.error(), st.error());
    }
    ++index;
    sent += *n;
    if (index % 4 == 0 || sent >= *size) {
      Json e = event("progress");
      e["id"] = id_text;
      e["received"] = sent;
      e["size"] = *size;
      e["direction"] = "out";
      emit_event(std::move(e));
    }
    // Every wait on the peer has a bound: a channel that is gone, or that drains nothing
    // for kDrainStall, ends the send instead of holding the session for ever.
    std::uint64_t buffered = channel_->buffered_amount();
    auto last_drain = clock_->steady_now();
    while (buffered > kSendHighWater && channel_->is_open() && !closed_reason()) {
      if (clock_->steady_now() - last_drain >= kDrainStall) {
        co_return end_stream(id_text, name, *size, sent, kStalledText, kStalledText);
      }
      co_await clock_->sleep(kBackPressurePause);
      const std::uint64_t now_buffered = channel_->buffered_amount();
      if (now_buffered < buffered) last_drain = clock_->steady_now();
      buffered = now_buffered;
    }
  }
  const std::string done = json::compact(Json{{"t", "file_done"}, {"id", id_text}});
  if (Status st = send_in_stream([&] { return channel_->send_text(done); }); !st) {
    if (closed_reason()) co_return end_stream(id_text, name, *size, sent, st.error(), "");
    log::warn(kTarget, "files json gönderilemedi: {}", st.error());
    co_return end_stream(id_text, name, *size, sent, kStoppedText + st.error(), st.error());
  }
  release_claim(claim);
  Json e = event("sent");
  e["id"] = id_text;
  e["name"] = name;
  e["size"] = *size;
  emit_event(std::move(e));
  co_return Status{};
}

}  // namespace quelbrin::transfer
