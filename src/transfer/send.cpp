// The sending side: the local user's file is offered to the viewer and, once accepted,
// streamed in chunks while the channel's send buffer stays below its high-water mark.
#include "transfer/file_transfer.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // see file_transfer.cpp

#include <vector>

#include "transfer/answer_cell.hpp"
#include "transfer/file_names.hpp"
#include "util/log.hpp"

namespace quelbrin::transfer {

namespace {
constexpr const char* kTarget = log::target::kFileTransfer;
constexpr const char* kStalledText = "Dosya gönderimi durdu: karşı taraf veri almıyor";

// Clears the sending flag on every way out of a send.
struct SendingFlagRelease {
  std::atomic<bool>& flag;
  bool armed = true;
  ~SendingFlagRelease() {
    if (armed) flag.store(false);
  }
};

}  // namespace

boost::asio::awaitable<Status> FileTransferState::send_file(const std::filesystem::path& path) {
  if (sending_.exchange(true)) co_return make_error("Başka bir dosya aktarımı sürüyor");
  SendingFlagRelease release{sending_};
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

  auto cell = std::make_shared<AnswerCell>();
  {
    auto slot = co_await pending_.lock();
    // A stale offer left here has its answer closed by the replacement.
    *slot = PendingOffer{id_text, AnswerSender(cell)};
  }
  Json sending = event("sending");
  sending["id"] = id_text;
  sending["name"] = name;
  sending["size"] = *size;
  emit_event(std::move(sending));
  send_json(Json{{"t", "file_offer"}, {"id", id_text}, {"name", name}, {"size", *size}});

  const Answer answer = co_await wait_for_answer(cell, *clock_, kAnswerWait);
  if (answer == Answer::TimedOut) co_return make_error("Dosya onayı zaman aşımı");
  if (answer == Answer::Rejected) co_return make_error("Karşı taraf dosyayı reddetti");

  auto file = open_for_reading(path);
  if (!file) co_return make_error(file.error());
  std::vector<std::uint8_t> buffer(kChunkPayloadSize);
  std::uint32_t index = 0;
  std::uint64_t sent = 0;
  for (;;) {
    auto n = file->read_some(buffer);
    if (!n) co_return make_error(n.error());
    if (*n == 0) break;
    const auto frame = build_chunk(id, index, std::span<const std::uint8_t>(buffer.data(), *n));
    if (Status st = channel_->send_binary(frame); !st) log::warn(kTarget, "files chunk gönderilemedi: {}", st.error());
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
    while (buffered > kSendHighWater && channel_->is_open()) {
      if (clock_->steady_now() - last_drain >= kDrainStall) co_return make_error(kStalledText);
      co_await clock_->sleep(kBackPressurePause);
      const std::uint64_t now_buffered = channel_->buffered_amount();
      if (now_buffered < buffered) last_drain = clock_->steady_now();
      buffered = now_buffered;
    }
  }
  send_json(Json{{"t", "file_done"}, {"id", id_text}});
  release.armed = false;
  sending_.store(false);
  Json e = event("sent");
  e["id"] = id_text;
  e["name"] = name;
  e["size"] = *size;
  emit_event(std::move(e));
  co_return Status{};
}

}  // namespace quelbrin::transfer
