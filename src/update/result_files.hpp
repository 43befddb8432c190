#pragma once
// The files an update leaves in the program-data folder: update-result.json from the apply
// script for the restarted agent, and update-failures.json, the count of failed applies of
// one version.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/signal_sender.hpp"

namespace quelbrin::update {

inline constexpr std::uint32_t kMaxUpdateAttempts = 3;
inline constexpr const char* kUpdateLogFile = "update.log";
inline constexpr const char* kUpdateResultFile = "update-result.json";
inline constexpr const char* kUpdateFailuresFile = "update-failures.json";

// The count of update-failures.json in `dir` when it is about `version`, else 0.
std::uint32_t read_update_failure_count(const std::filesystem::path& dir, std::string_view version);

// Consumes update-result.json in `dir` and reports its outcome to the server. Every file
// error is swallowed.
void report_pending_update_result(const std::filesystem::path& dir, std::string_view device_id,
                                  std::string_view own_version, const SignalSender& tx);

}  // namespace quelbrin::update
