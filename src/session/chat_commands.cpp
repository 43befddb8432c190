#include "session/chat_commands.hpp"

#include <memory>

#include "core/signaling_context.hpp"
#include "core/window_host.hpp"
#include "session/session_manager.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quelbrin {

namespace {

std::string trimmed(const std::string& text) { return std::string(trim_unicode_space(text)); }

}  // namespace

Json chat_message(const std::string& trimmed_text) {
  Json m = Json::object();
  m["type"] = "chat_message";
  m["text"] = trimmed_text;
  return m;
}

Json session_rating_message(std::int64_t session_id, std::uint8_t rating, const std::string& trimmed_comment) {
  Json m = Json::object();
  m["type"] = "session_rating";
  m["sessionId"] = session_id;
  m["rating"] = rating;
  m["comment"] = trimmed_comment;
  return m;
}

Json support_ticket_message(const std::string& trimmed_subject, const std::string& trimmed_description,
                            const std::string& priority) {
  Json m = Json::object();
  m["type"] = "support_ticket";
  m["subject"] = trimmed_subject;
  m["description"] = trimmed_description;
  m["priority"] = priority;
  return m;
}

std::size_t code_point_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

boost::asio::awaitable<Status> queue_chat_message(SignalingContext& context, const std::string& text) {
  const std::string body = trimmed(text);
  if (body.empty()) co_return make_error(chat_text::kEmpty);
  if (code_point_count(body) > kChatMaxChars) co_return make_error(chat_text::kTooLong);

  auto slot = co_await context.manager_slot->read();
  const std::shared_ptr<SessionManager>& manager = *slot;
  if (!manager) co_return make_error(chat_text::kNoConnection);
  {
    // A busy map counts as empty: chat never waits for a session that is being set up or
    // torn down.
    auto sessions = manager->sessions.try_read();
    if (!sessions || (*sessions)->empty()) co_return make_error(chat_text::kNoSession);
  }
  manager->signal_tx.send(chat_message(body));
  co_return Status{};
}

boost::asio::awaitable<Status> queue_session_rating(SignalingContext& context, std::int64_t session_id,
                                                    std::uint8_t rating, const std::string& comment) {
  if (rating < 1 || rating > 5) co_return make_error(chat_text::kBadRating);
  auto slot = co_await context.manager_slot->read();
  const std::shared_ptr<SessionManager>& manager = *slot;
  if (!manager) co_return make_error(chat_text::kNoConnection);
  manager->signal_tx.send(session_rating_message(session_id, rating, trimmed(comment)));
  co_return Status{};
}

boost::asio::awaitable<Status> queue_support_ticket(SignalingContext& context, const std::string& subject,
                                                    const std::string& description, const std::string& priority) {
  const std::string bare_subject = trimmed(subject);
  if (bare_subject.empty()) co_return make_error(chat_text::kNoSubject);
  auto slot = co_await context.manager_slot->read();
  const std::shared_ptr<SessionManager>& manager = *slot;
  if (!manager) co_return make_error(chat_text::kTicketNoConnection);
  manager->signal_tx.send(support_ticket_message(bare_subject, trimmed(description), priority));
  co_return Status{};
}

void request_chat_attention(const AppHandle& app) {
  auto host = app.state ? app.state->get<WindowHost>() : nullptr;
  if (!host || !host->shell || !host->shell->window(kMainWindowLabel)) return;
  platform::Shell* shell = host->shell;
  // On the event loop the visibility question is answered at once instead of blocking a
  // runtime thread on it.
  const bool handed = shell->invoke([shell] {
    platform::Window* window = shell->window(kMainWindowLabel);
    if (!window) return;
    if (window->is_visible().value_or(false)) {
      window->request_attention();
      return;
    }
    // X11 has no display affinity to reset.
    window->unminimise();
    window->show();
    window->request_attention();
  });
  if (!handed) log::debug(log::target::kLib, "notify_chat_attention: olay döngüsü yok");
}

}  // namespace quelbrin
