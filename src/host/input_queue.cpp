#include "host/input_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "util/log.hpp"

namespace quelbrin::host {

namespace detail {
struct InputQueueState {
  struct Item {
    Json event;
    std::size_t weight = 0;
    bool move = false;
  };
  InputQueueState(std::size_t event_limit, std::size_t byte_limit) : max_events(event_limit), max_bytes(byte_limit) {}
  const std::size_t max_events;
  const std::size_t max_bytes;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
  std::size_t bytes = 0;
  std::size_t senders = 0;
  bool discarded = false;
  bool closed = false;        // the receiver went away
  bool overflowing = false;   // since the thread last emptied the queue

  std::optional<Json> pop_locked() {
    if (discarded || items.empty()) return std::nullopt;
    Item it = std::move(items.front());
    items.pop_front();
    bytes -= it.weight;
    if (items.empty()) overflowing = false;
    return std::move(it.event);
  }
};
}  // namespace detail

bool is_move_event(const Json& v) {
  if (!v.is_object()) return false;
  auto t = v.find("t");
  return t != v.end() && t->is_string() && t->get_ref<const std::string&>() == "move";
}

std::size_t input_event_weight(const Json& event) {
  // An explicit stack: the weight must not depend on how deep the viewer nests its value.
  std::size_t total = 0;
  std::vector<const Json*> todo{&event};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      total += v->get_ref<const std::string&>().size() + 2;
    } else if (v->is_object()) {
      total += 2;
      for (auto it = v->begin(); it != v->end(); ++it) {
        total += it.key().size() + 4;
        todo.push_back(&it.value());
      }
    } else if (v->is_array()) {
      total += 2;
      for (const auto& e : *v) {
        total += 1;
        todo.push_back(&e);
      }
    } else {
      total += 8;
    }
  }
  return total;
}

InputSender::InputSender(std::shared_ptr<detail::InputQueueState> s) : s_(std::move(s)) {
  std::lock_guard lk(s_->mu);
  ++s_->senders;
}

InputSender::InputSender(const InputSender& o) : s_(o.s_) {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  ++s_->senders;
}

InputSender& InputSender::operator=(InputSender o) noexcept {
  std::swap(s_, o.s_);
  return *this;
}

void InputSender::reset() {
  auto s = std::move(s_);
  if (!s) return;
  {
    std::lock_guard lk(s->mu);
    --s->senders;
  }
  s->cv.notify_all();
}

bool InputSender::send(Json event) const {
  if (!s_) return false;
  const bool move = is_move_event(event);
  const std::size_t weight = input_event_weight(event);
  bool dropped = false;
  bool first_drop = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->discarded || s_->closed) return false;
    auto& q = *s_;
    if (move && !q.items.empty() && q.items.back().move) {
      q.bytes = q.bytes - q.items.back().weight + weight;
      q.items.back() = detail::InputQueueState::Item{std::move(event), weight, true};
    } else if (q.items.size() >= q.max_events || q.bytes + weight > q.max_bytes) {
      dropped = true;
      first_drop = !q.overflowing;
      q.overflowing = true;
    } else {
      q.bytes += weight;
      q.items.push_back(detail::InputQueueState::Item{std::move(event), weight, move});
    }
  }
  if (dropped) {
    if (first_drop) {
      log::warn(log::target::kInput, "girdi kuyruğu dolu ({} olay): yeni olaylar atılıyor", s_->max_events);
    }
    return false;
  }
  s_->cv.notify_one();
  return true;
}

InputDiscard InputSender::discarder() const { return InputDiscard(s_); }

void InputDiscard::operator()() const {
  auto s = s_.lock();
  if (!s) return;
  std::deque<detail::InputQueueState::Item> dropped;
  {
    std::lock_guard lk(s->mu);
    s->discarded = true;
    dropped.swap(s->items);
    s->bytes = 0;
  }
  s->cv.notify_all();
}

InputReceiver::~InputReceiver() {
  if (!s_) return;
  std::deque<detail::InputQueueState::Item> dropped;
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  dropped.swap(s_->items);
}

std::optional<Json> InputReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, timeout, [&] { return !s_->items.empty() || s_->discarded || s_->senders == 0; });
  return s_->pop_locked();
}

std::optional<Json> InputReceiver::try_recv() {
  std::lock_guard lk(s_->mu);
  return s_->pop_locked();
}

bool InputReceiver::finished() const {
  std::lock_guard lk(s_->mu);
  return s_->discarded || (s_->items.empty() && s_->senders == 0);
}

std::size_t InputReceiver::queued() const {
  std::lock_guard lk(s_->mu);
  return s_->items.size();
}

bool InputReceiver::discarded() const {
  std::lock_guard lk(s_->mu);
  return s_->discarded;
}

std::pair<InputSender, InputReceiver> make_input_queue(std::size_t max_events, std::size_t max_bytes) {
  auto s = std::make_shared<detail::InputQueueState>(max_events, max_bytes);
  return {InputSender(s), InputReceiver(s)};
}

}  // namespace quelbrin::host
