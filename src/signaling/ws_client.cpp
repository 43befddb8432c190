// The WebSocket client of the signaling connection: Beast over TCP, with TLS for wss://.
// This is the only unit that includes Beast's WebSocket headers.
#include <fcntl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "signaling/url.hpp"
#include "signaling/ws_transport.hpp"
#include "util/log.hpp"
#include "util/wakeup.hpp"

namespace quelbrin {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;

// Name lookup, connect, TLS handshake and WebSocket handshake together.
constexpr std::chrono::seconds kOpenLimit{20};

bool is_end_of_stream(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

template <class Stream>
class BeastConnection final : public WsConnection {
 public:
  BeastConnection(std::unique_ptr<websocket::stream<Stream>> ws, std::shared_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(std::move(ws)) {}
  ~BeastConnection() override { shut(); }

  // Beast answers every ping with a pong of the same payload while it reads, at once,
  // also between messages; so pings are not reported here and get exactly one pong.
  // Pongs from the server change nothing.
  awaitable<WsEvent> read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_return WsEvent{ws_->got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                        beast::buffers_to_string(buffer.data())};
    }
    if (ec == websocket::error::closed) co_return WsEvent{WsEvent::Kind::Close, std::string(ws_->reason().reason.c_str())};
    if (is_end_of_stream(ec)) co_return WsEvent{WsEvent::Kind::End, {}};
    co_return WsEvent{WsEvent::Kind::Error, ec.message()};
  }

  awaitable<Status> write_text(std::string text) override {
    beast::error_code ec;
    ws_->text(true);
    co_await ws_->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error(ec.message());
    co_return Status{};
  }

  awaitable<Status> write_pong(std::string payload) override {
    websocket::ping_data data;
    data.assign(payload.data(), std::min(payload.size(), data.max_size()));
    beast::error_code ec;
    co_await ws_->async_pong(data, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error(ec.message());
    co_return Status{};
  }

  awaitable<Status> write_ping(std::string payload) override {
    websocket::ping_data data;
    data.assign(payload.data(), std::min(payload.size(), data.max_size()));
    beast::error_code ec;
    co_await ws_->async_ping(data, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error(ec.message());
    co_return Status{};
  }

  // Beast calls this from inside the pending read, on the connection's strand.
  void on_control_frame(std::function<void()> heard) override {
    ws_->control_callback([heard = std::move(heard)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close && heard) heard();
    });
  }

  void shut() override {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  std::unique_ptr<websocket::stream<Stream>> ws_;
};

Status verify_host(SSL* ssl, const ParsedUrl& url) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  const std::string host = url.bare_host();
  asio::ip::address addr;
  beast::error_code ec;
  addr = asio::ip::make_address(host, ec);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return make_error("cannot check the server address");
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return make_error("cannot check the server name");
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return make_error("cannot set the server name");
  return {};
}

template <class Stream>
awaitable<Status> websocket_handshake(websocket::stream<Stream>& ws, const ParsedUrl& url,
                                      std::chrono::steady_clock::time_point deadline) {
  beast::get_lowest_layer(ws).expires_never();
  auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) left = std::chrono::seconds(1);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = left;
  limits.idle_timeout = websocket::stream_base::none();
  // The connection loop pings and times the answers itself, on its own clock.
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  // The standard opening request and nothing else: no user agent, origin or credentials.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  std::string host_header = url.host;
  if (url.port) host_header += fmt::format(":{}", *url.port);
  beast::error_code ec;
  co_await ws.async_handshake(host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error(fmt::format("WebSocket: {}", ec.message()));
  co_return Status{};
}

// The resolver's lookup runs getaddrinfo on a thread of its own, which no cancel
// interrupts: the wait for it ends at the deadline, and a late answer finds nobody.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool done = false;
  beast::error_code ec;
  tcp::resolver::results_type endpoints;
};

awaitable<Result<tcp::resolver::results_type>> resolve_until(const asio::any_io_executor& ex, const ParsedUrl& url,
                                                             std::chrono::steady_clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>(ex);
  const std::string host = url.bare_host();
  const std::string port = std::to_string(url.effective_port());
  co_await async_wait_for_wakeup([&](Wakeup wake) {
    lookup->resolver.async_resolve(
        host, port, [lookup, wake](const beast::error_code& ec, tcp::resolver::results_type endpoints) {
          lookup->done = true;
          lookup->ec = ec;
          lookup->endpoints = std::move(endpoints);
          wake();
        });
    lookup->timer.expires_at(deadline);
    lookup->timer.async_wait([wake](const beast::error_code&) { wake(); });
  });
  lookup->timer.cancel();
  if (!lookup->done) {
    lookup->resolver.cancel();
    co_return make_error(fmt::format("WebSocket: {} could not be resolved within {} s", host, kOpenLimit.count()));
  }
  if (lookup->ec) co_return make_error(fmt::format("WebSocket: {}", lookup->ec.message()));
  co_return std::move(lookup->endpoints);
}

awaitable<Status> open_tcp(beast::tcp_stream& stream, const ParsedUrl& url, const TcpKeepAlive& keep_alive,
                           std::chrono::steady_clock::time_point deadline) {
  auto endpoints = co_await resolve_until(stream.get_executor(), url, deadline);
  if (!endpoints) co_return std::move(endpoints).take_error();
  beast::error_code ec;
  stream.expires_at(deadline);
  co_await stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return make_error(fmt::format("WebSocket: {}", ec.message()));
  // A program the agent starts (the window's web process among them) must not keep the
  // server's connection open after the agent has dropped it.
  (void)::fcntl(stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);
  if (Status s = apply_tcp_keep_alive(stream.socket().native_handle(), keep_alive); !s) {
    log::warn(log::target::kSignaling, "signaling TCP keep-alive: {}", s.error());
  }
  co_return Status{};
}

class BeastConnector final : public WsConnector {
 public:
  explicit BeastConnector(TcpKeepAlive keep_alive) : keep_alive_(keep_alive) {}

  awaitable<Result<std::shared_ptr<WsConnection>>> connect(asio::any_io_executor executor, std::string text) override {
    auto url = parse_url(text);
    if (!url || url->host.empty()) co_return make_error(fmt::format("istek: not an absolute ws:// or wss:// URL: {}", text));
    const auto deadline = std::chrono::steady_clock::now() + kOpenLimit;

    if (url->scheme == "ws") {
      // In the clear only on this machine: anything else would carry the session's
      // signaling, passwords included, readable on the network.
      if (!is_loopback_host(url->host))
        co_return make_error(fmt::format("istek: plain ws:// is allowed only for a loopback host, not {}", url->host));
      auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(executor);
      Status opened = co_await open_tcp(beast::get_lowest_layer(*ws), *url, keep_alive_, deadline);
      if (!opened) co_return std::move(opened).take_error();
      Status upgraded = co_await websocket_handshake(*ws, *url, deadline);
      if (!upgraded) co_return std::move(upgraded).take_error();
      co_return std::shared_ptr<WsConnection>(
          std::make_shared<BeastConnection<beast::tcp_stream>>(std::move(ws), nullptr));
    }
    if (url->scheme != "wss") co_return make_error(fmt::format("istek: unsupported scheme {}", url->scheme));

    std::shared_ptr<ssl::context> tls;
    std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
    try {
      tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      // Honours SSL_CERT_FILE and SSL_CERT_DIR, else the system's trust store.
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
      ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(executor, *tls);
    } catch (const std::exception& e) {
      co_return make_error(fmt::format("TLS: {}", e.what()));
    }
    Status named = verify_host(ws->next_layer().native_handle(), *url);
    if (!named) co_return make_error(fmt::format("TLS: {}", named.error()));

    Status opened = co_await open_tcp(beast::get_lowest_layer(*ws), *url, keep_alive_, deadline);
    if (!opened) co_return std::move(opened).take_error();
    beast::error_code ec;
    co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return make_error(fmt::format("WebSocket: {}", ec.message()));
    Status upgraded = co_await websocket_handshake(*ws, *url, deadline);
    if (!upgraded) co_return std::move(upgraded).take_error();
    co_return std::shared_ptr<WsConnection>(
        std::make_shared<BeastConnection<beast::ssl_stream<beast::tcp_stream>>>(std::move(ws), std::move(tls)));
  }

 private:
  TcpKeepAlive keep_alive_;
};

}  // namespace

std::shared_ptr<WsConnector> make_beast_connector(TcpKeepAlive tcp) { return std::make_shared<BeastConnector>(tcp); }

}  // namespace quelbrin
