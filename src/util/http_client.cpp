#include "util/http_client.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/env.hpp"

namespace quelbrin::http {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  bool head_sent = false;
  std::optional<Error> sink_error;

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

class CurlClient final : public Client {
 public:
  Status get(const Request& request, BodySink& sink) override {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return make_error("HTTP client could not be created");
    CURL* c = easy.get();
    curl_slist* list = nullptr;
    for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
    std::unique_ptr<curl_slist, ListDeleter> headers(list);
    Transfer transfer{c, &sink, false, std::nullopt};
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Servers name the URLs we fetch; none of them may reach a file or another protocol.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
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
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    if (transfer.sink_error) return std::move(*transfer.sink_error);
    if (rc != CURLE_OK) {
      std::string text = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') text += fmt::format(" ({})", errbuf);
      return make_error(std::move(text));
    }
    if (!transfer.head_sent) return transfer.send_head();
    return {};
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
