#include "util/http_client.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/env.hpp"
#include "util/loopback_host.hpp"

namespace quelbrin::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// libcurl's own limit when it follows redirects itself.
constexpr int kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string refusal(std::string_view url) {
  return fmt::format("yalnızca https kabul edilir (düz http yalnızca bu makineye): {}", url);
}

// The address parsed as libcurl will use it, so that what was checked is what is fetched;
// `plain` tells a loopback http address, which must never go through a proxy either.
Result<UrlHandle> parsed_destination(std::string_view url, bool& plain) {
  UrlHandle handle(curl_url());
  if (!handle) return make_error("HTTP client could not be created");
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return make_error(refusal(url));
  const std::string scheme = ascii_lower(url_part(handle.get(), CURLUPART_SCHEME));
  plain = false;
  if (scheme == "https") return handle;
  if (scheme == "http" && is_loopback_host(ascii_lower(url_part(handle.get(), CURLUPART_HOST)))) {
    plain = true;
    return handle;
  }
  return make_error(refusal(url));
}

bool followed_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  bool head_sent = false;
  // A redirect this client follows itself: its body is nobody's.
  bool redirect = false;
  bool head_seen = false;
  std::optional<Error> sink_error;

  void look_at_head() {
    head_seen = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // libcurl resolves the address only once the transfer is done; the header tells now.
    curl_header* location = nullptr;
    redirect = followed_status(status) &&
               curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK;
  }

  Status send_head() {
    head_sent = true;
    ResponseHead head;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<std::uint16_t>(status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      head.content_length = static_cast<std::uint64_t>(length);
    return sink->on_head(head);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->head_seen) t->look_at_head();
  if (t->redirect) return n;
  if (!t->head_sent) {
    if (Status s = t->send_head(); !s) {
      t->sink_error = std::move(s).take_error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (Status s = t->sink->on_chunk(std::string_view(data, n)); !s) {
    t->sink_error = std::move(s).take_error();
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

struct Hop {
  Status outcome;
  std::optional<std::string> next;  // the redirect's address
};

class CurlClient final : public Client {
 public:
  Status get(const Request& request, BodySink& sink) override {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // One limit for the whole chain, so that redirects cannot stretch it.
    const auto deadline = SteadyClock::now() + request.time_limit;
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return make_error(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
      Hop result = fetch(url, request, left, sink);
      if (!result.next) return std::move(result.outcome);
      if (hop == kMaxRedirects) return make_error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
      url = std::move(*result.next);
    }
  }

 private:
  static Hop fetch(const std::string& url, const Request& request, std::chrono::milliseconds left, BodySink& sink) {
    bool plain = false;
    auto destination = parsed_destination(url, plain);
    if (!destination) return {std::move(destination).take_error(), std::nullopt};

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return {make_error("HTTP client could not be created"), std::nullopt};
    CURL* c = easy.get();
    curl_slist* list = nullptr;
    for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
    std::unique_ptr<curl_slist, ListDeleter> headers(list);
    Transfer transfer{c, &sink, false, false, false, std::nullopt};
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_CURLU, destination->get());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Each redirect is checked like the first address before it is followed.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (plain) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl does not read these itself; the signaling client (OpenSSL) does.
    if (auto file = env::text("SSL_CERT_FILE"); file && !file->empty())
      curl_easy_setopt(c, CURLOPT_CAINFO, file->c_str());
    if (auto dir = env::text("SSL_CERT_DIR"); dir && !dir->empty())
      curl_easy_setopt(c, CURLOPT_CAPATH, dir->c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    if (transfer.sink_error) return {std::move(*transfer.sink_error), std::nullopt};
    if (rc != CURLE_OK) {
      std::string text = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') text += fmt::format(" ({})", errbuf);
      return {make_error(std::move(text)), std::nullopt};
    }
    if (!transfer.head_seen) transfer.look_at_head();
    if (transfer.redirect) {
      char* location = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
        return {make_error("redirect without a usable Location"), std::nullopt};
      return {Status{}, std::string(location)};
    }
    if (!transfer.head_sent) return {transfer.send_head(), std::nullopt};
    return {Status{}, std::nullopt};
  }
};

class WholeBody final : public BodySink {
 public:
  explicit WholeBody(std::size_t max) : max_(max) {}
  Status on_head(const ResponseHead& head) override {
    reply.status = head.status;
    return {};
  }
  Status on_chunk(std::string_view data) override {
    if (reply.body.size() + data.size() > max_)
      return make_error(fmt::format("response body larger than {} bytes", max_));
    reply.body.append(data);
    return {};
  }
  Reply reply;

 private:
  std::size_t max_;
};

}  // namespace

Status check_destination(std::string_view url) {
  bool plain = false;
  auto parsed = parsed_destination(url, plain);
  if (!parsed) return std::move(parsed).take_error();
  return {};
}

std::shared_ptr<Client> curl_client() {
  static auto client = std::make_shared<CurlClient>();
  return client;
}

Result<Reply> get_whole(Client& client, const Request& request, std::size_t max_body) {
  WholeBody sink(max_body);
  if (Status s = client.get(request, sink); !s) return std::move(s).take_error();
  return std::move(sink.reply);
}

std::string status_text(std::uint16_t status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

}  // namespace quelbrin::http
