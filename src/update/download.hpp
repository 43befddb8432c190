#pragma once
// The download of a release into its file, and the SHA-256 check of that file. Both block;
// apply_update runs them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/http_client.hpp"
#include "util/result.hpp"

namespace quelbrin::update {

// 500 MiB: a file of exactly this size is taken, one byte more is not.
inline constexpr std::uint64_t kMaxDownloadBytes = 524'288'000;
inline constexpr std::chrono::seconds kDownloadTimeLimit{600};

// Streams the body into `target` (created or truncated, 0600), calling `report` with each
// percentage worth telling and with 100 at the end. The expected total is `offered_size`
// when given (and not 0), else the announced length. More bytes than a non-zero offered
// size, or than the limit, fail with "Dosya çok büyük"; the file then stays as far as it
// was written.
Status download_release(http::Client& client, const http::Request& request, const std::filesystem::path& target,
                        std::optional<std::uint64_t> offered_size, const std::function<void(std::uint32_t)>& report);

// 64 lower-case hex digits.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

// The expected text trimmed of white space, then equal ignoring ASCII letter case.
bool sha256_matches(std::string_view expected, std::string_view actual_hex);

}  // namespace quelbrin::update
