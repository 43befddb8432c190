#pragma once
// The release check: ask the signaling server for its latest agent release and hand a
// newer one to apply_update.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/services.hpp"
#include "update/update_deps.hpp"
#include "util/result.hpp"

namespace quelbrin::update {

inline constexpr const char* kUserAgent = "Quelbrin-Agent/0.3";
inline constexpr std::chrono::seconds kCheckTimeLimit{30};

// The answer of /api/agent-releases/latest.
struct Latest {
  std::string version;
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;
};

// An object (or an array in the order version, url, sha256[, size]) and nothing after it;
// the error is the JSON reader's text.
Result<Latest> parse_latest(std::string_view text);

// The signaling URL in its HTTP form ("wss://" → "https://", "ws://" → "http://", no
// trailing "/") followed by the release path for this platform.
std::string release_check_url(std::string_view signaling_url);

// Logs every outcome; a newer release is applied before this returns.
boost::asio::awaitable<void> check_for_update(UpdateDeps& deps, UpdateRequest request);

}  // namespace quelbrin::update
