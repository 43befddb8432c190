#pragma once
// The window's stream-settings commands: image quality, custom bitrate and frame rate go to
// the process-wide stream settings, to stream-prefs.json and into every live session.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "session/session_manager.hpp"
#include "util/json.hpp"

namespace quelbrin {

struct SignalingContext;

// 0 stays 0 (auto); 1..34 -> 30, 35..44 -> 40, 45..54 -> 50, 55 and more -> 60.
std::uint32_t snap_preferred_fps(std::uint32_t fps);

// Each replies the StreamStats after the change.
boost::asio::awaitable<OrderedJson> set_image_quality(SignalingContext& context, const std::string& quality);
boost::asio::awaitable<OrderedJson> set_custom_bitrate(SignalingContext& context, std::uint32_t kbps);
// Replies the stored preferred fps.
boost::asio::awaitable<std::uint32_t> set_preferred_fps(SignalingContext& context, std::uint32_t fps);

// Pushes the stored quality, bitrate and frame rate into every live session.
boost::asio::awaitable<void> apply_stream_settings(SessionManager& manager);

}  // namespace quelbrin
