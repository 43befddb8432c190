#pragma once
// The `registered` branch of the dispatcher: the ICE configuration for later sessions,
// the status refresh, the window's notice, the report of an update applied before this
// start, and the post-registration release check.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app_handle.hpp"
#include "signaling/signal_sender.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quelbrin {

struct SessionManager;
struct SignalingContext;

inline constexpr std::uint32_t kMaxUpdateAttempts = 3;
inline constexpr const char* kUpdateResultFile = "update-result.json";
inline constexpr const char* kUpdateFailuresFile = "update-failures.json";

// Fails with "registered: {}" when the message cannot be read; nothing is stored then.
boost::asio::awaitable<Status> handle_registered(const Json& message, AppHandle app,
                                                 std::shared_ptr<SignalingContext> context,
                                                 std::shared_ptr<SessionManager> manager, Clock& clock);

// The count of update-failures.json in `dir` when it is about `version`, else 0.
std::uint32_t read_update_failure_count(const std::filesystem::path& dir, std::string_view version);

// Consumes update-result.json in `dir` and reports its outcome to the server. Every file
// error is swallowed.
void report_pending_update_result(const std::filesystem::path& dir, std::string_view device_id,
                                  std::string_view own_version, const SignalSender& tx);

}  // namespace quelbrin
