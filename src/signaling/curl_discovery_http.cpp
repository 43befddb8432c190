// The libcurl client behind relay discovery.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "signaling/discovery.hpp"
#include "util/env.hpp"

namespace quelbrin {

namespace {

constexpr long kRequestLimitMs = 10'000;
// A discovery answer is a few kilobytes; this only bounds what a broken server can send.
constexpr std::size_t kMaxBody = 4u << 20;

struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxBody) {
    sink->too_large = true;
    return 0;  // makes curl fail the transfer
  }
  sink->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlDiscoveryHttp final : public DiscoveryHttp {
 public:
  Result<Reply> get(const std::string& url) override {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return make_error("HTTP client could not be created");
    CURL* c = easy.get();
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Accept: application/json"));
    Sink sink;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kDiscoveryUserAgent);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Relay answers name further URLs; none of them may reach a file or another protocol.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl does not read these itself; the signaling client (OpenSSL) does.
    if (auto file = env::text("SSL_CERT_FILE"); file && !file->empty())
      curl_easy_setopt(c, CURLOPT_CAINFO, file->c_str());
    if (auto dir = env::text("SSL_CERT_DIR"); dir && !dir->empty())
      curl_easy_setopt(c, CURLOPT_CAPATH, dir->c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    if (sink.too_large) return make_error(fmt::format("response body larger than {} bytes", kMaxBody));
    if (rc != CURLE_OK) {
      std::string text = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') text += fmt::format(" ({})", errbuf);
      return make_error(std::move(text));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return Reply{static_cast<std::uint16_t>(status), std::move(sink.body)};
  }
};

}  // namespace

std::unique_ptr<DiscoveryHttp> make_curl_discovery_http() { return std::make_unique<CurlDiscoveryHttp>(); }

}  // namespace quelbrin
