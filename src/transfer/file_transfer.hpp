#pragma once
// A session's file transfers over its "files" data channel, in both directions, one at a
// time. Text messages are JSON objects keyed by "t"; binary messages are file chunks
// (file_chunk.hpp). Everything runs in tasks of the async runtime; the file work inside
// them is synchronous.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "transfer/file_chunk.hpp"
#include "transfer/file_io.hpp"
#include "transfer/session_files.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "webrtc/peer.hpp"

namespace quelbrin::transfer {

inline constexpr std::uint64_t kMaxTransferSize = 209'715'200;
inline constexpr std::size_t kChunkPayloadSize = 131'072;
inline constexpr std::uint64_t kProgressStep = 524'288;
inline constexpr std::uint64_t kSendHighWater = 2'097'152;
inline constexpr std::chrono::seconds kAnswerWait{60};
inline constexpr std::chrono::milliseconds kBackPressurePause{25};
// How long a send waits on a send buffer that does not drain at all.
inline constexpr std::chrono::seconds kDrainStall{30};
inline constexpr std::size_t kKnownTransferIds = 16;

// The viewer's answer to one offer of ours. Dropping the sender unanswered counts as a
// rejection for the waiting side.
struct AnswerCell;
class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<AnswerCell> cell) : cell_(std::move(cell)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&& o) noexcept;
  ~AnswerSender();
  void send(bool accepted);

 private:
  void close();
  std::shared_ptr<AnswerCell> cell_;
};

struct IncomingTransfer {
  TransferId id{};
  OpenFile file;
  std::filesystem::path path;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  // The index the next chunk must carry: chunks are numbered from 0 without a gap, so one
  // out of its place can only mean a file put together wrong.
  std::uint64_t next_index = 0;
  // Payload bytes the chunk in progress may still take as continuation pieces (see
  // handle_chunk); 0 when the next frame must start with the transfer's header.
  std::uint64_t chunk_room = 0;
};

struct PendingOffer {
  std::string id;
  AnswerSender answer;
  // The claim on the one-transfer rule of the send that made the offer.
  std::uint64_t send_claim = 0;
};

class FileTransferState final : public FileTransfer {
 public:
  // Without a window in `app` no "file-transfer" event is emitted; nothing else changes.
  FileTransferState(AppHandle app, std::string viewer_id, std::shared_ptr<webrtc::DataChannel> channel,
                    Clock& clock);

  // One received message; messages come one at a time, in order.
  boost::asio::awaitable<void> handle_message(const webrtc::ChannelMessage& message) override;
  // Ends whatever transfer is under way when the session closes, a file being streamed to
  // the viewer included: once it returns, nothing of that file goes out any more. Later
  // sends fail.
  boost::asio::awaitable<void> abort_all(const std::string& reason) override;
  // Offers the file at `path`, waits for the viewer's answer and streams it. A failure is
  // a text for the user; a stream that cannot go on (a chunk the channel refuses, a
  // channel that closed, a session that closed) also tells the viewer with "file_abort"
  // while the channel is open, and the window with an "error" event.
  boost::asio::awaitable<Status> send_file(const std::filesystem::path& path) override;

  boost::asio::awaitable<void> handle_file_control(const Json& message);

  const std::string& viewer_id() const { return viewer_id_; }
  bool sending() const { return sending_.load() != 0; }

 private:
  boost::asio::awaitable<void> handle_file_offer(const Json& offer);
  boost::asio::awaitable<void> handle_chunk(std::string_view frame);
  boost::asio::awaitable<void> handle_file_done(const Json& message);
  boost::asio::awaitable<void> handle_answer(const Json& message, bool accepted);
  boost::asio::awaitable<void> handle_abort(const Json& message);
  void relay_progress(const Json& message);

  // The ids of the latest transfers offered on this channel, either way (at most
  // kKnownTransferIds of them).
  void remember_transfer_id(const TransferId& id);
  bool is_known_transfer_id(const TransferId& id) const;

  // Gives the one-transfer rule back for the send that holds `claim`, if it still does.
  void release_claim(std::uint64_t claim);

  class StreamMark;
  std::optional<std::string> closed_reason() const;
  // Runs `send` unless the session has closed; serialised with the close's "file_abort".
  Status send_in_stream(const std::function<Status()>& send);
  // The end of a stream that cannot go on: "file_abort" with `reason`, the "error" event
  // and `text` for the user.
  Status end_stream(const std::string& id_text, const std::string& name, std::uint64_t size, std::uint64_t sent,
                    const std::string& text, const std::string& reason);

  void send_json(const Json& message);
  void reject_offer(const std::string& id_text, const std::string& reason);
  void emit_event(Json payload);
  Json event(std::string_view phase) const;

  AppHandle app_;
  std::string viewer_id_;
  std::shared_ptr<webrtc::DataChannel> channel_;
  Clock* clock_;
  AsyncMutex<std::optional<IncomingTransfer>> incoming_;
  AsyncMutex<std::optional<PendingOffer>> pending_;
  // The claim of the send that holds the one-transfer rule, 0 while none does. That send
  // gives it back when it has ended; a viewer's abort or the session's close that takes its
  // offer gives it back on its behalf, since that send then never streams.
  std::atomic<std::uint64_t> sending_{0};
  std::atomic<std::uint64_t> last_claim_{0};
  mutable std::mutex known_mu_;
  std::deque<TransferId> known_ids_;
  // The outgoing stream's id while one runs, and the close's reason once the session closed.
  mutable std::mutex stream_mu_;
  std::optional<std::string> streaming_id_;
  std::optional<std::string> closed_reason_;
};

}  // namespace quelbrin::transfer
