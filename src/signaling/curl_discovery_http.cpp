// Relay discovery over the shared HTTP client.
#include <memory>
#include <string>

#include "signaling/discovery.hpp"
#include "util/http_client.hpp"

namespace quelbrin {

namespace {

constexpr std::chrono::milliseconds kRequestLimit{10'000};
// A discovery answer is a few kilobytes; this only bounds what a broken server can send.
constexpr std::size_t kMaxBody = 4u << 20;

class CurlDiscoveryHttp final : public DiscoveryHttp {
 public:
  Result<Reply> get(const std::string& url) override {
    http::Request request;
    request.url = url;
    request.user_agent = kDiscoveryUserAgent;
    request.headers = {"Accept: application/json"};
    request.time_limit = kRequestLimit;
    auto reply = http::get_whole(*http::curl_client(), request, kMaxBody);
    if (!reply) return std::move(reply).take_error();
    return Reply{reply->status, std::move(reply->body)};
  }
};

}  // namespace

std::unique_ptr<DiscoveryHttp> make_curl_discovery_http() { return std::make_unique<CurlDiscoveryHttp>(); }

}  // namespace quelbrin
