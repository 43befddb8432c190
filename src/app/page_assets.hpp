#pragma once
// The window's page files, built into the executable as Brotli streams, and the rules by
// which a request path finds one of them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quelbrin {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; connect-src 'self' ws: wss: https:; "
    "style-src 'self' 'unsafe-inline'";

// One embedded file: its absolute path ("/main.js") and the whole file as one Brotli stream.
struct PageAsset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// The table generated at build time from ui/ (cmake/assets.cmake).
std::span<const PageAsset> embedded_page_assets();

struct PageResponse {
  std::string path;  // the table key that answered
  std::string content_type;
  std::string body;
  // Set on HTML responses only.
  std::optional<std::string_view> content_security_policy;
};

// "%41" -> "A". Nothing for a broken escape ("%4", "%zz").
std::optional<std::string> percent_decode(std::string_view text);

// The PNG signature decides for images; everything else goes by the extension.
std::string_view content_type_for(std::string_view path, std::string_view body);

// Decodes a whole Brotli stream; refuses output beyond `max_size` bytes.
Result<std::string> brotli_decode(std::span<const std::uint8_t> data, std::size_t max_size = 32u << 20);

class PageAssets {
 public:
  explicit PageAssets(std::span<const PageAsset> table = embedded_page_assets()) : table_(table) {}

  // The request path without its query. Paths that are not in the table get the page
  // itself; an error only when the table cannot answer at all (no page, corrupt stream).
  Result<PageResponse> serve(std::string_view request_path) const;

  // The table key a request path resolves to; nothing when even the page is missing.
  std::optional<std::string_view> resolve(std::string_view request_path) const;

 private:
  const PageAsset* find(std::string_view key) const;
  std::span<const PageAsset> table_;
};

}  // namespace quelbrin
