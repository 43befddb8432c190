#include "transfer/file_transfer.hpp"

// GCC 12's false -Wmismatched-new-delete on coroutine frames: coroutine rule 5 in the README.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "transfer/answer_cell.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/spawn.hpp"

namespace quelbrin::transfer {

namespace {

constexpr const char* kTarget = log::target::kFileTransfer;

// The message's "id" when it is a text, else the empty text.
std::string id_text_of(const Json& message) { return json::get_string(message, "id").value_or(std::string()); }

Json value_or_null(const Json& message, const char* key) {
  auto it = message.find(key);
  return it == message.end() ? Json(nullptr) : *it;
}

boost::asio::awaitable<void> expire_after(std::shared_ptr<AnswerCell> cell, Clock* clock, Clock::Duration timeout) {
  co_await clock->sleep(timeout);
  cell->settle([](AnswerCell& c) { c.expired = true; });
}

}  // namespace

// ---- the answer of the viewer -----------------------------------------------------------

AnswerSender& AnswerSender::operator=(AnswerSender&& o) noexcept {
  if (this != &o) {
    close();
    cell_ = std::move(o.cell_);
  }
  return *this;
}

AnswerSender::~AnswerSender() { close(); }

void AnswerSender::send(bool accepted) {
  auto cell = std::move(cell_);
  if (cell) cell->settle([accepted](AnswerCell& c) { c.value = accepted; });
}

void AnswerSender::close() {
  auto cell = std::move(cell_);
  if (cell) cell->settle([](AnswerCell& c) { c.closed = true; });
}

boost::asio::awaitable<Answer> wait_for_answer(const std::shared_ptr<AnswerCell>& cell, Clock& clock,
                                               Clock::Duration timeout) {
  auto executor = co_await boost::asio::this_coro::executor;
  spawn_task(executor, "answer-expiry", expire_after(cell, &clock, timeout));
  auto* c = cell.get();  // see OneshotReceiver::recv on co_await operands
  co_await async_wait_for_wakeup([c](Wakeup w) {
    std::unique_lock lk(c->mu);
    if (c->value || c->closed || c->expired) {
      lk.unlock();
      w();
      return;
    }
    c->waiter = std::move(w);
  });
  std::lock_guard lk(cell->mu);
  if (cell->value) co_return *cell->value ? Answer::Accepted : Answer::Rejected;
  if (cell->closed) co_return Answer::Rejected;
  co_return Answer::TimedOut;
}

// ---- the record -------------------------------------------------------------------------

FileTransferState::FileTransferState(AppHandle app, std::string viewer_id,
                                     std::shared_ptr<webrtc::DataChannel> channel, Clock& clock)
    : app_(std::move(app)), viewer_id_(std::move(viewer_id)), channel_(std::move(channel)), clock_(&clock) {}

void FileTransferState::remember_transfer_id(const TransferId& id) {
  std::lock_guard lk(known_mu_);
  if (std::find(known_ids_.begin(), known_ids_.end(), id) != known_ids_.end()) return;
  known_ids_.push_back(id);
  if (known_ids_.size() > kKnownTransferIds) known_ids_.pop_front();
}

void FileTransferState::release_claim(std::uint64_t claim) {
  // A claim that is no longer held (its send ended, another took the rule) stays as it is.
  if (claim != 0) sending_.compare_exchange_strong(claim, 0);
}

bool FileTransferState::is_known_transfer_id(const TransferId& id) const {
  std::lock_guard lk(known_mu_);
  return std::find(known_ids_.begin(), known_ids_.end(), id) != known_ids_.end();
}

void FileTransferState::send_json(const Json& message) {
  const std::string text = json::compact(message);
  if (Status st = channel_->send_text(text); !st) log::warn(kTarget, "files json gönderilemedi: {}", st.error());
}

void FileTransferState::reject_offer(const std::string& id_text, const std::string& reason) {
  send_json(Json{{"t", "file_reject"}, {"id", id_text}, {"reason", reason}});
}

Json FileTransferState::event(std::string_view phase) const {
  return Json{{"viewerId", viewer_id_}, {"phase", phase}};
}

void FileTransferState::emit_event(Json payload) {
  if (!app_.shell) return;
  (void)app_.emit("file-transfer", json::compact(payload));
}

boost::asio::awaitable<void> FileTransferState::handle_message(const webrtc::ChannelMessage& message) {
  if (message.binary) {
    co_await handle_chunk(message.bytes);
    co_return;
  }
  if (!env::is_valid_utf8(message.bytes)) co_return;
  json::RepeatedKeys repeated;
  auto parsed = json::parse_keeping_last(message.bytes, repeated);
  if (!parsed) co_return;
  co_await handle_file_control(*parsed);
}

boost::asio::awaitable<void> FileTransferState::handle_file_control(const Json& message) {
  if (!message.is_object()) co_return;
  auto t = json::get_string(message, "t");
  if (!t) co_return;
  if (*t == "file_offer") {
    co_await handle_file_offer(message);
  } else if (*t == "file_accept") {
    co_await handle_answer(message, true);
  } else if (*t == "file_reject") {
    co_await handle_answer(message, false);
  } else if (*t == "file_progress") {
    relay_progress(message);
  } else if (*t == "file_done") {
    co_await handle_file_done(message);
  } else if (*t == "file_abort") {
    co_await handle_abort(message);
  }
}

boost::asio::awaitable<void> FileTransferState::handle_answer(const Json& message, bool accepted) {
  const std::string id = id_text_of(message);
  {
    auto slot = co_await pending_.lock();
    if (*slot && (*slot)->id == id) {
      PendingOffer offer = std::move(**slot);
      slot->reset();
      offer.answer.send(accepted);
    }
    if (!accepted) {
      Json e = event("rejected");
      e["id"] = id;
      e["reason"] = value_or_null(message, "reason");
      emit_event(std::move(e));
    }
  }
}

void FileTransferState::relay_progress(const Json& message) {
  Json e = event("progress");
  e["id"] = value_or_null(message, "id");
  e["received"] = value_or_null(message, "received");
  emit_event(std::move(e));
}

boost::asio::awaitable<void> FileTransferState::handle_abort(const Json& message) {
  const std::string id = id_text_of(message);
  {
    auto slot = co_await incoming_.lock();
    if (*slot) {
      IncomingTransfer t = std::move(**slot);
      slot->reset();
      t.file.close();
      remove_file(t.path);
    }
  }
  {
    auto slot = co_await pending_.lock();
    if (*slot) {
      PendingOffer offer = std::move(**slot);
      slot->reset();
      // Both read as a rejection by the waiting send: an answer for our id, or none.
      if (offer.id == id) offer.answer.send(false);
      release_claim(offer.send_claim);
    }
  }
  // A stream under way is not stopped by this; it keeps the rule until its send ends.
  Json e = event("aborted");
  e["id"] = id;
  e["reason"] = value_or_null(message, "reason");
  emit_event(std::move(e));
}

boost::asio::awaitable<void> FileTransferState::abort_all(const std::string& reason) {
  // First, so that a send that has not stored its offer yet, or is streaming, sees it.
  std::optional<std::string> streamed_id;
  {
    std::lock_guard lk(stream_mu_);
    closed_reason_ = reason;
    streamed_id = streaming_id_;
    // Under the stream's lock: no chunk of it follows this message.
    if (streamed_id) send_json(Json{{"t", "file_abort"}, {"id", *streamed_id}, {"reason", reason}});
  }
  std::optional<std::string> aborted_id;
  bool aborted_incoming = false;
  {
    auto in = co_await incoming_.lock();
    if (*in) {
      IncomingTransfer t = std::move(**in);
      in->reset();
      t.file.close();
      remove_file(t.path);
      aborted_id = id_hex(t.id);
      aborted_incoming = true;
    }
    auto slot = co_await pending_.lock();
    if (*slot) {
      PendingOffer offer = std::move(**slot);
      slot->reset();
      offer.answer.send(false);
      release_claim(offer.send_claim);
      // An offer that met an incoming file is only answered: the viewer hears of the file.
      if (!aborted_id) aborted_id = offer.id;
    }
  }
  if (aborted_id) send_json(Json{{"t", "file_abort"}, {"id", *aborted_id}, {"reason", reason}});
  // The window showed the incoming file arriving; without this it would go on showing that.
  // A waiting offer needs nothing here: its send hears of the close and answers the window.
  if (aborted_incoming) {
    Json e = event("aborted");
    e["id"] = *aborted_id;
    e["reason"] = reason;
    emit_event(std::move(e));
  }
}

}  // namespace quelbrin::transfer
