#include "app/page_assets.hpp"

#include <array>
#include <memory>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "util/hex.hpp"

namespace quelbrin {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kPage = "/index.html";

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit_value(text[i + 1]);
    int lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string_view content_type_for(std::string_view path, std::string_view body) {
  if (body.substr(0, kPngSignature.size()) == kPngSignature) return "image/png";
  auto ext = extension_of(path);
  // Lower-case table, compared without case: "INDEX.HTML" is still a page.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (iequals(ext, e)) return type;
  }
  return "application/octet-stream";
}

Result<std::string> brotli_decode(std::span<const std::uint8_t> data, std::size_t max_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return make_error("brotli: out of memory");
  std::string out;
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  std::array<std::uint8_t, 16384> chunk{};
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t produced = chunk.size() - avail_out;
    if (out.size() + produced > max_size) return make_error("brotli: decoded data too large");
    out.append(reinterpret_cast<const char*>(chunk.data()), produced);
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return make_error("brotli: trailing data after the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return make_error("brotli: truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return make_error(
            fmt::format("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
    }
  }
}

const PageAsset* PageAssets::find(std::string_view key) const {
  for (const auto& a : table_) {
    if (a.path == key) return &a;
  }
  return nullptr;
}

std::optional<std::string_view> PageAssets::resolve(std::string_view request_path) const {
  // A broken escape cannot name a file; it gets the page like any unknown path.
  std::string path = percent_decode(request_path).value_or(std::string());
  if (ends_with(path, "/")) path.pop_back();
  if (path.empty()) path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  for (const std::string& key : {path, path + ".html", path + "/index.html"}) {
    if (const PageAsset* a = find(key)) return a->path;
  }
  if (const PageAsset* a = find(kPage)) return a->path;
  return std::nullopt;
}

Result<PageResponse> PageAssets::serve(std::string_view request_path) const {
  auto key = resolve(request_path);
  if (!key) return make_error("page assets: no page in the table");
  const PageAsset* asset = find(*key);
  auto body = brotli_decode(asset->brotli);
  if (!body) return make_error(fmt::format("page assets: {}: {}", *key, body.error()));
  PageResponse r;
  r.path = std::string(*key);
  // The type follows the file that answers, so "/settings" served by the page is HTML.
  r.content_type = std::string(content_type_for(r.path, *body));
  r.body = std::move(*body);
  if (r.content_type == "text/html") r.content_security_policy = kContentSecurityPolicy;
  return r;
}

}  // namespace quelbrin
