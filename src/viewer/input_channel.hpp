#pragma once
// The "input" and "input-move" data channels: requests the session serves itself
// (clipboard, Ctrl+Alt+Del), everything else to the input thread, and the notice task.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"
#include "util/runtime.hpp"
#include "viewer/viewer_services.hpp"
#include "webrtc/peer.hpp"

namespace quelbrin::viewer {

// At most one clipboard answer of a session is on its way to the viewer: a viewer that asks
// faster than it reads would otherwise have the agent hold one copy of the clipboard per
// request. The queue carries a null value in the answer's place; the answer itself waits
// here until the notice task takes it. A request that comes while an answer is queued, or
// while the "input" channel still holds at least kClipAnswerBufferedMark bytes (a clipboard
// text on its way), shares that text.
struct ClipAnswerSlot {
  // False when the request shares the answer in flight; true when it is to be answered.
  bool claim();
  void put(Json answer);
  // For the notice task: the queued answer, once.
  std::optional<Json> take();
  // Once the answer is in the channel's hands.
  void handed_over();

  std::weak_ptr<DataChannel> channel;  // "input"

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::optional<Json> answer_;
};
inline constexpr std::uint64_t kClipAnswerBufferedMark = 64 * 1024;

struct InputHandler {
  InputSender input;
  NoticeSender notices;
  std::shared_ptr<Clipboard> clipboard;
  ClipboardHub* hub = nullptr;
  std::function<void(const NoticeSender&)> send_ctrl_alt_del;
  // The clipboard (its owner may take seconds to answer) and Ctrl+Alt+Del (pipe, child
  // process) run on this runtime's blocking pool, so that no viewer can hold the io threads;
  // the handler awaits them, which keeps this channel's messages in their order. Inline
  // when null.
  Runtime* runtime = nullptr;
  // Null: every request is answered on its own.
  std::shared_ptr<ClipAnswerSlot> clip_answer = nullptr;

  boost::asio::awaitable<void> on_message(const ChannelMessage& message) const;
};

void on_input_move_message(const ChannelMessage& message, const InputSender& input);

// Joins the pieces of a split message (see ChannelMessage) on a channel that carries one
// JSON value per message, where the end shows itself: a piece of at least kSplitPieceMin
// bytes that is only the start of a JSON value starts a longer message, which is whole once
// the pieces joined so far read as one. Since a message of that size may also come whole,
// a message may begin at any piece: the earliest start from which the text reads as one
// value wins, and what came before it was an ill-formed message of its own. One per
// channel, fed in arrival order.
class TextPieces {
 public:
  // `split_piece_min`: the size from which a piece may be the start of a longer message;
  // the channel's own split size but where a test makes the joins short.
  explicit TextPieces(std::size_t split_piece_min = webrtc::kSplitPieceMin) : split_piece_min_(split_piece_min) {}

  // The message to handle: `piece` itself, the message it completes (valid until the next
  // call), or nothing while more pieces are owed. Text that can never be a message is
  // handed on as it is, to be refused.
  const ChannelMessage* add(const ChannelMessage& piece);

 private:
  const ChannelMessage* finish(std::string text);

  std::size_t split_piece_min_;
  // The pieces from the earliest start that may still become one value; empty between messages.
  std::string pending_;
  // Where a message may begin in pending_, ascending; the first is 0.
  std::vector<std::size_t> starts_;
  ChannelMessage whole_;
};

// {"t":"clip","text":text}; nothing when that message is larger than a data-channel
// message may be, since the failed send would end the session's notices for good.
std::optional<Json> clip_message(std::string text);

// True when the "keys" of a "combo" name Ctrl, Alt and Del.
bool names_ctrl_alt_del(const Json& keys);

// Sends every queued notice as text on "input", a null value as the clipboard answer it
// stands for. Notices queued before the channel opens wait for it; the task ends at the
// first failed send, when the channel closes without opening, or when every sender is gone.
struct NoticeTaskState {
  UnboundedReceiver<Json> notices;
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<ClipAnswerSlot> clip_answer = nullptr;
};
boost::asio::awaitable<void> send_notices(std::shared_ptr<NoticeTaskState> state);

}  // namespace quelbrin::viewer
