#pragma once
// The viewer's events on their way to the session's input thread. Handing an event over
// never waits. A run of queued pointer moves is kept as its newest member (the thread would
// collapse it anyway), and the queue is bounded: past kInputQueueMaxEvents events, or
// kInputQueueMaxBytes as their JSON text would take, any other event is dropped, with one
// log line until the thread has caught up. When the session closes, `InputDiscard` drops
// what is queued and everything sent after it: the viewer's input ends with its session,
// not when the thread has worked through a backlog.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "util/json.hpp"

namespace quelbrin::host {

inline constexpr std::size_t kInputQueueMaxEvents = 4096;
inline constexpr std::size_t kInputQueueMaxBytes = 4u << 20;

namespace detail {
struct InputQueueState;
}

// An object whose "t" is the text "move".
bool is_move_event(const Json& event);
// About the bytes `event` takes as compact JSON text.
std::size_t input_event_weight(const Json& event);

class InputDiscard;
class InputReceiver;

// Cloned freely; the thread's queue ends once every sender is gone.
class InputSender {
 public:
  InputSender() = default;
  InputSender(const InputSender& o);
  InputSender(InputSender&& o) noexcept = default;
  InputSender& operator=(InputSender o) noexcept;
  ~InputSender() { reset(); }

  // False when the event was dropped: the queue is full, discarded or its thread gone.
  bool send(Json event) const;
  explicit operator bool() const { return s_ != nullptr; }
  void reset();
  // Does not count as a sender.
  InputDiscard discarder() const;

 private:
  friend std::pair<InputSender, InputReceiver> make_input_queue(std::size_t, std::size_t);
  explicit InputSender(std::shared_ptr<detail::InputQueueState> s);
  std::shared_ptr<detail::InputQueueState> s_;
};

class InputDiscard {
 public:
  InputDiscard() = default;
  // Drops every queued event and every later one; nothing when the queue is gone.
  void operator()() const;

 private:
  friend class InputSender;
  explicit InputDiscard(std::weak_ptr<detail::InputQueueState> s) : s_(std::move(s)) {}
  std::weak_ptr<detail::InputQueueState> s_;
};

// The input thread's end.
class InputReceiver {
 public:
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&&) noexcept = delete;
  ~InputReceiver();

  // Waits at most `timeout`; nothing on time-out or once `finished`.
  std::optional<Json> recv_for(std::chrono::milliseconds timeout);
  std::optional<Json> try_recv();
  // True when no event will come again: discarded, or every sender gone and nothing queued.
  bool finished() const;
  bool discarded() const;
  std::size_t queued() const;

 private:
  friend std::pair<InputSender, InputReceiver> make_input_queue(std::size_t, std::size_t);
  explicit InputReceiver(std::shared_ptr<detail::InputQueueState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::InputQueueState> s_;
};

std::pair<InputSender, InputReceiver> make_input_queue(std::size_t max_events = kInputQueueMaxEvents,
                                                       std::size_t max_bytes = kInputQueueMaxBytes);

}  // namespace quelbrin::host
