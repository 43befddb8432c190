#pragma once
// The window's chat, session rating and support ticket: each queues one message for the
// signaling server on the live connection; the server's answers come back as UI events
// through the signaling dispatcher. And the attention request for an operator's message.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin {

struct SignalingContext;

namespace chat_text {
inline constexpr const char* kEmpty = "Mesaj boş olamaz.";
inline constexpr const char* kTooLong = "Mesaj çok uzun (en fazla 2000 karakter).";
inline constexpr const char* kNoConnection = "Sunucu bağlantısı yok.";
inline constexpr const char* kNoSession = "Sohbet yalnızca aktif oturum sırasında kullanılabilir.";
inline constexpr const char* kBadRating = "Puan 1 ile 5 arasında olmalı.";
inline constexpr const char* kNoSubject = "Konu boş olamaz.";
inline constexpr const char* kTicketNoConnection =
    "Sunucu bağlantısı hazır değil. İnternet bağlantınızı kontrol edin.";
}  // namespace chat_text

inline constexpr std::size_t kChatMaxChars = 2000;

// The messages as they are queued (keys in ascending order).
Json chat_message(const std::string& trimmed_text);
Json session_rating_message(std::int64_t session_id, std::uint8_t rating, const std::string& trimmed_comment);
Json support_ticket_message(const std::string& trimmed_subject, const std::string& trimmed_description,
                            const std::string& priority);

// Code points of valid UTF-8 text.
std::size_t code_point_count(const std::string& text);

// The bodies; arguments by reference, the caller keeps them alive across the await. A
// success means the message was handed to the outgoing queue (a closed queue drops it).
boost::asio::awaitable<Status> queue_chat_message(SignalingContext& context, const std::string& text);
boost::asio::awaitable<Status> queue_session_rating(SignalingContext& context, std::int64_t session_id,
                                                    std::uint8_t rating, const std::string& comment);
boost::asio::awaitable<Status> queue_support_ticket(SignalingContext& context, const std::string& subject,
                                                    const std::string& description, const std::string& priority);

// Asks for the user's attention to the window "main" without giving it the focus: a
// visible window only gets the request; a hidden one is also unminimised and shown first.
// Nothing without a window. Does not wait for the window's answer.
void request_chat_attention(const AppHandle& app);

}  // namespace quelbrin
