#include "loopback_server.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace quelbrin::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

TestPki::TestPki(const std::string& san) {
  char tmpl[] = "/tmp/quelbrin-pki-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir = tmpl;
  ca_pem = dir / "ca.pem";
  cert_pem = dir / "server.pem";
  key_pem = dir / "server.key";
  const std::string d = dir.string();
  std::ofstream(dir / "ext.cnf") << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  ok = run(fmt::format("openssl req -x509 {} -keyout {}/ca.key -out {}/ca.pem -days 2 -subj /CN=quelbrin-test-ca", ec,
                       d, d)) &&
       run(fmt::format("openssl req {} -keyout {}/server.key -out {}/server.csr -subj /CN=quelbrin-test-server", ec,
                       d, d)) &&
       run(fmt::format("openssl x509 -req -in {0}/server.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
                       "-out {0}/server.pem -days 2 -extfile {0}/ext.cnf",
                       d));
}

TestPki::~TestPki() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

struct LoopbackServer::Impl {
  asio::io_context io;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;

  std::mutex mu;
  std::map<std::string, HttpRoute> routes;
  std::map<std::string, std::pair<unsigned, std::string>> redirects;
  std::vector<Step> steps;
  std::vector<std::string> texts, pongs, headers, targets, agents;
  std::size_t pings = 0;

  void record(std::vector<std::string>& into, std::string v) {
    std::lock_guard lk(mu);
    into.push_back(std::move(v));
  }

  template <class Stream>
  awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      for (const auto& field : req) record(headers, std::string(field.name_string()));
      co_await serve_ws(websocket::stream<Stream>(std::move(stream)), req);
      co_return;
    }
    record(targets, std::string(req.target()));
    record(agents, std::string(req[http::field::user_agent]));
    HttpRoute r{404, "{}"};
    std::string location;
    {
      std::lock_guard lk(mu);
      if (auto it = routes.find(std::string(req.target())); it != routes.end()) r = it->second;
      if (auto it = redirects.find(std::string(req.target())); it != redirects.end()) {
        r = {it->second.first, "moved"};
        location = it->second.second;
      }
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::content_type, "application/json");
    if (!location.empty()) res.set(http::field::location, location);
    res.keep_alive(false);
    res.body() = r.body;
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  template <class Stream>
  awaitable<void> serve_ws(websocket::stream<Stream> ws, http::request<http::string_body> req) {
    beast::error_code ec;
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) record(pongs, std::string(payload));
      if (kind == websocket::frame_type::ping) {
        std::lock_guard lk(mu);
        ++pings;
      }
    });
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto read_text = [&]() -> awaitable<bool> {
      beast::flat_buffer buf;
      co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      record(texts, beast::buffers_to_string(buf.data()));
      co_return true;
    };
    if (!co_await read_text()) co_return;
    std::vector<Step> script;
    {
      std::lock_guard lk(mu);
      script = steps;
    }
    for (const Step& step : script) {
      switch (step.kind) {
        case Step::Kind::Text:
          ws.text(true);
          co_await ws.async_write(asio::buffer(step.payload), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Step::Kind::Ping:
          co_await ws.async_ping(websocket::ping_data(step.payload.c_str()),
                                 asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Step::Kind::Close:
          co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, step.payload.c_str()),
                                  asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Step::Kind::DropTcp:
          beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
          beast::get_lowest_layer(ws).socket().close(ec);
          co_return;
        case Step::Kind::WaitForText:
          if (!co_await read_text()) co_return;
          break;
        case Step::Kind::Silence: {
          asio::steady_timer forever(io, asio::steady_timer::time_point::max());
          co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        }
      }
      if (ec) co_return;
    }
    while (co_await read_text()) {
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls);
        asio::co_spawn(io, handshake_then_serve(std::move(stream)), asio::detached);
      } else {
        asio::co_spawn(io, serve(beast::tcp_stream(std::move(sock))), asio::detached);
      }
    }
  }

  awaitable<void> handshake_then_serve(beast::ssl_stream<beast::tcp_stream> stream) {
    beast::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await serve(std::move(stream));
  }
};

LoopbackServer::LoopbackServer(const TestPki* pki) : impl_(std::make_unique<Impl>()) {
  if (pki) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(pki->cert_pem.string());
    impl_->tls->use_private_key_file(pki->key_pem.string(), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackServer::~LoopbackServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void LoopbackServer::route(const std::string& target, HttpRoute r) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[target] = std::move(r);
}

void LoopbackServer::redirect(const std::string& target, unsigned status, const std::string& location) {
  std::lock_guard lk(impl_->mu);
  impl_->redirects[target] = {status, location};
}

void LoopbackServer::script(std::vector<Step> steps) {
  std::lock_guard lk(impl_->mu);
  impl_->steps = std::move(steps);
}

#define QUELBRIN_RECORDED(name, field)              \
  std::vector<std::string> LoopbackServer::name() { \
    std::lock_guard lk(impl_->mu);                  \
    return impl_->field;                            \
  }
QUELBRIN_RECORDED(texts, texts)
QUELBRIN_RECORDED(pongs, pongs)
QUELBRIN_RECORDED(upgrade_headers, headers)
QUELBRIN_RECORDED(http_targets, targets)
QUELBRIN_RECORDED(user_agents, agents)
#undef QUELBRIN_RECORDED

std::size_t LoopbackServer::pings() {
  std::lock_guard lk(impl_->mu);
  return impl_->pings;
}

}  // namespace quelbrin::testing
