#include "app/page_bridge.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/command_frame.hpp"
#include "app/page_access.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/log_throttle.hpp"
#include "util/thread.hpp"

namespace quelbrin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
// A connection that has shown the token may wait this long for its next request.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::string_view kSocketPath = "/ws";
constexpr std::string_view kLogTarget = log::target::kPageBridge;
// Lines that anyone who can connect may cause go out at most once per this period.
constexpr auto kRefusalLogPeriod = std::chrono::seconds(10);

using Frame = std::shared_ptr<const std::string>;

std::string quoted(std::string_view text) { return json::compact(Json(std::string(text))); }

std::string reply_frame(std::optional<std::uint64_t> id, bool ok, std::string_view text) {
  std::string out = "{\"id\":";
  out += id ? std::to_string(*id) : std::string("null");
  if (ok) {
    out += ",\"ok\":true,\"result\":";
    out += text;
  } else {
    out += ",\"ok\":false,\"error\":";
    out += quoted(text);
  }
  out += '}';
  return out;
}

std::string event_frame(std::string_view event, std::string_view payload_json) {
  std::string out = "{\"event\":";
  out += quoted(event);
  out += ",\"payload\":";
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += '}';
  return out;
}

// Paths in log lines: short, and never with the query (it may hold the token).
std::string loggable_path(std::string_view target) {
  auto path = target_path(target);
  if (path.size() > 120) return std::string(path.substr(0, 120)) + "…";
  return std::string(path);
}

void log_task_end(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(kLogTarget, "sayfa köprüsü: {} sonlandı: {}", what, ex.what());
  } catch (...) {
    log::error(kLogTarget, "sayfa köprüsü: {} bilinmeyen bir hatayla sonlandı", what);
  }
}

// Hands work to the bridge's thread from any thread, and refuses once the bridge stopped.
class Outbox {
 public:
  explicit Outbox(net::io_context& ioc) : ioc_(&ioc) {}
  template <class F>
  bool post(F&& f) {
    std::lock_guard lk(mu_);
    if (!ioc_) return false;
    net::post(*ioc_, std::forward<F>(f));
    return true;
  }
  void close() {
    std::lock_guard lk(mu_);
    ioc_ = nullptr;
  }

 private:
  std::mutex mu_;
  net::io_context* ioc_;
};

// The count of lines like it that a throttle held back, for the end of the one let through.
std::string held_back(std::uint64_t n) { return n == 0 ? std::string() : fmt::format(" ({} benzeri daha)", n); }

// One connected page. Lives on the bridge's thread only.
class PageConnection : public std::enable_shared_from_this<PageConnection> {
 public:
  PageConnection(websocket::stream<beast::tcp_stream> ws, std::size_t max_queued)
      : ws_(std::move(ws)), max_queued_(max_queued) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  // Frames sent before this (while the handshake is answered) wait, and go first.
  void open() {
    open_ = true;
    if (!queue_.empty() && !writing_ && !closed_) write_next();
  }

  // A frame of the backlog (`counted` false) waited for this page before it came; it goes
  // out as fast as the page reads, and only frames that come later count towards the
  // amount that shows a page which does not read.
  void send(Frame frame, bool counted = true) {
    if (closed_) return;
    if (counted) {
      queued_bytes_ += frame->size();
      if (queued_bytes_ > max_queued_) {
        log::warn(kLogTarget, "sayfa köprüsü: sayfa iletileri okumuyor, bağlantı kapatıldı");
        abort();
        return;
      }
    }
    queue_.push_back(Queued{std::move(frame), counted});
    if (open_ && !writing_) write_next();
  }

  void abort() {
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (!writing_) {
      queue_.clear();
      queued_bytes_ = 0;
    }
  }

 private:
  struct Queued {
    Frame frame;
    bool counted;
  };

  void write_next() {
    writing_ = true;
    ws_.async_write(net::buffer(*queue_.front().frame), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->queue_.front().counted) self->queued_bytes_ -= self->queue_.front().frame->size();
      self->queue_.pop_front();
      if (ec || self->closed_) {
        self->abort();
        return;
      }
      if (!self->queue_.empty()) self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::size_t max_queued_;
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  bool open_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

Status write_url_file(const std::filesystem::path& file, const std::string& url, const std::string& token) {
  auto tmp = file;
  tmp += fmt::format(".{}.tmp", ::getpid());
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_error(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
  std::string text = fmt::format("{}\n{}={}\n", url, kTokenCookie, token);
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return make_error(fmt::format("{}: {}", file.string(), std::strerror(err)));
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> default_url_file() {
  auto dir = env::text("XDG_RUNTIME_DIR");
  if (!dir || dir->empty() || dir->front() != '/') return std::nullopt;
  return std::filesystem::path(*dir) / "quelbrin-ui.url";
}

struct PageBridge::Impl {
  Impl(CommandHandler h, PageBridgeOptions o, PageAssets a)
      : handler(std::move(h)), options(std::move(o)), assets(a), outbox(std::make_shared<Outbox>(ioc)) {}

  net::awaitable<void> accept_loop();
  net::awaitable<void> make_room_for_one_more();
  net::awaitable<void> serve_http(tcp::socket socket);
  void keep_for_next_page(Frame frame);
  net::awaitable<void> serve_page(beast::tcp_stream stream, http::request<http::empty_body> req);
  void handle_message(const std::shared_ptr<PageConnection>& conn, std::string_view text);
  template <class Body>
  http::response<Body> base_response(const http::request<http::empty_body>& req, http::status status);
  http::response<http::string_body> refusal(const http::request<http::empty_body>& req, http::status status,
                                            std::string_view text);

  // Connections still reading HTTP requests, so that stop() can close them. Bridge thread
  // only, or after that thread ended. Declared before `ioc`: a task still waiting when the
  // bridge goes is destroyed with `ioc`, and takes itself off these lists then.
  std::unordered_set<beast::tcp_stream*> http_streams;
  // Those of them that have not shown the token yet, oldest first; a closed one stays
  // listed (`evicted`) until its task has seen the end. Bridge thread only.
  struct Pending {
    beast::tcp_stream* stream;
    std::chrono::steady_clock::time_point since;
    bool evicted = false;
  };
  std::list<Pending> pending;
  std::size_t pending_live = 0;
  // The accept loop's wait for room while every held connection is new; one that stops
  // being held ends the wait early. Set only during that wait.
  net::steady_timer* room_wait = nullptr;
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  CommandHandler handler;
  PageBridgeOptions options;
  PageAssets assets;
  std::optional<AccessPolicy> policy;
  std::shared_ptr<Outbox> outbox;
  std::unordered_set<std::shared_ptr<PageConnection>> pages;  // bridge thread only
  // Pages whose handshake is being answered. The page may see its socket open, and cause
  // an event, before it is among `pages`: such events wait in the connection and go out
  // once it has joined. Bridge thread only.
  std::unordered_set<std::shared_ptr<PageConnection>> joining;
  // Events sent while no page is connected (the window still loading, a reload), handed
  // to the next page in their order, so that an event the agent then waits on (the relay
  // picker) is not lost. Bounded by `backlog_frames` and `backlog_bytes`. Bridge thread only.
  std::deque<Frame> backlog;
  std::size_t backlog_size = 0;
  bool backlog_overflow_logged = false;
  log::Throttle eviction_log{kRefusalLogPeriod};
  log::Throttle refusal_log{kRefusalLogPeriod};
  log::Throttle accept_error_log{kRefusalLogPeriod};
  std::atomic<std::size_t> page_count{0};
  std::uint16_t port = 0;
  std::string url;
  std::optional<std::filesystem::path> url_file;
  Thread thread;
  std::mutex stop_mu;
  bool stopped = false;
};

net::awaitable<void> PageBridge::Impl::accept_loop() {
  for (;;) {
    // accept4 rather than async_accept: the connection is close-on-exec from its first
    // moment, so the web process GTK spawns meanwhile never holds a copy of it.
    auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
    if (wec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    beast::error_code ec = wec;
    if (!ec) co_await make_room_for_one_more();
    tcp::socket socket(ioc);
    if (!ec) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)) continue;
      if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
      } else {
        socket.assign(tcp::v4(), fd, ec);
        if (ec) ::close(fd);
      }
    }
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning on the error.
      if (auto held = accept_error_log.admit(std::chrono::steady_clock::now())) {
        log::warn(kLogTarget, "sayfa köprüsü: bağlantı kabul edilemedi: {}{}", ec.message(), held_back(*held));
      }
      net::steady_timer pause(ioc, std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    net::co_spawn(ioc, serve_http(std::move(socket)), [](std::exception_ptr e) { log_task_end("HTTP bağlantısı", e); });
  }
}

// Only a connection that has had its grace is closed for room: the window's own, accepted
// just before its request arrives, would otherwise be the oldest one that a flood of new
// idle connections pushes out. While the held ones are all that new, a few more are taken
// (the reserve), so that a flood does not slow the accepting down; with the reserve full
// too, the next waits in the listen queue until one of them leaves or has had its grace.
net::awaitable<void> PageBridge::Impl::make_room_for_one_more() {
  const std::size_t cap = std::max<std::size_t>(options.max_pending_connections, 1);
  const std::size_t most = cap + options.pending_reserve;
  bool evicted = false;
  while (pending_live >= cap) {
    auto oldest = std::find_if(pending.begin(), pending.end(), [](const Pending& p) { return !p.evicted; });
    if (oldest == pending.end()) break;
    const auto due = oldest->since + options.pending_grace;
    if (std::chrono::steady_clock::now() >= due) {
      // Closed at once, so its descriptor is free now; its task sees the end and leaves.
      oldest->evicted = true;
      --pending_live;
      beast::error_code ignored;
      oldest->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      oldest->stream->socket().close(ignored);
      evicted = true;
      continue;
    }
    if (pending_live < most) break;
    net::steady_timer timer(ioc, due);
    room_wait = &timer;
    struct Done {
      net::steady_timer*& wait;
      ~Done() { wait = nullptr; }
    } done{room_wait};
    co_await timer.async_wait(kNoThrow);
  }
  if (!evicted) co_return;
  if (auto held = eviction_log.admit(std::chrono::steady_clock::now())) {
    log::warn(kLogTarget, "sayfa köprüsü: jetonsuz bağlantı sınırı ({}) dolu, en eski bekleyen bağlantı kapatıldı{}",
              options.max_pending_connections, held_back(*held));
  }
}

template <class Body>
http::response<Body> PageBridge::Impl::base_response(const http::request<http::empty_body>& req,
                                                     http::status status) {
  http::response<Body> res{status, req.version()};
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.keep_alive(req.keep_alive());
  return res;
}

http::response<http::string_body> PageBridge::Impl::refusal(const http::request<http::empty_body>& req,
                                                            http::status status, std::string_view text) {
  auto res = base_response<http::string_body>(req, status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

net::awaitable<void> PageBridge::Impl::serve_http(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  pending.push_back(Pending{&stream, std::chrono::steady_clock::now()});
  ++pending_live;
  struct Tracked {
    Impl& impl;
    beast::tcp_stream* s;
    std::optional<std::list<Pending>::iterator> waiting;
    void authenticated() {
      if (!waiting) return;
      if (!(*waiting)->evicted) {
        --impl.pending_live;
        if (impl.room_wait) impl.room_wait->cancel();
      }
      impl.pending.erase(*waiting);
      waiting.reset();
    }
    ~Tracked() {
      authenticated();
      impl.http_streams.erase(s);
    }
  } tracked{*this, &stream, std::prev(pending.end())};
  http_streams.insert(&stream);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    if (tracked.waiting) {
      stream.expires_after(options.first_request_timeout);
    } else {
      stream.expires_after(kRequestTimeout);
    }
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (tracked.waiting && (*tracked.waiting)->evicted) co_return;
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof) {
      co_return;
    }
    if (ec) {
      log::debug(kLogTarget, "sayfa köprüsü: bozuk istek: {}", ec.message());
      http::request<http::empty_body> dummy;
      auto res = refusal(dummy, http::status::bad_request, "Geçersiz istek");
      co_await http::async_write(stream, res, kNoThrow);
      co_return;
    }
    http::request<http::empty_body> req = parser.release();

    RequestFacts facts;
    facts.target = req.target();
    for (auto [it, end] = req.equal_range(http::field::host); it != end; ++it) facts.hosts.push_back(it->value());
    for (auto [it, end] = req.equal_range(http::field::origin); it != end; ++it) facts.origins.push_back(it->value());
    for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it) facts.cookies.push_back(it->value());
    facts.websocket = websocket::is_upgrade(req);
    AccessDecision access = policy->check(facts);

    if (!access.granted) {
      if (auto held = refusal_log.admit(std::chrono::steady_clock::now())) {
        log::warn(kLogTarget, "sayfa köprüsü isteği reddedildi ({}): {} {}{}", access.reason,
                  log::outside(std::string_view(req.method_string())), loggable_path(req.target()), held_back(*held));
      }
      auto res = refusal(req, http::status::forbidden, "Erişim reddedildi");
      co_await http::async_write(stream, res, kNoThrow);
      co_return;
    }
    tracked.authenticated();
    if (facts.websocket) {
      if (target_path(req.target()) != kSocketPath) {
        auto res = refusal(req, http::status::not_found, "Bulunamadı");
        co_await http::async_write(stream, res, kNoThrow);
        co_return;
      }
      co_await serve_page(std::move(stream), std::move(req));
      co_return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = refusal(req, http::status::method_not_allowed, "İzin verilmeyen yöntem");
      res.set(http::field::allow, "GET, HEAD");
      co_await http::async_write(stream, res, kNoThrow);
      co_return;
    }

    auto page = assets.serve(target_path(req.target()));
    if (!page) {
      log::error(kLogTarget, "sayfa köprüsü: {}", page.error());
      auto res = refusal(req, http::status::internal_server_error, "Sayfa dosyası okunamadı");
      co_await http::async_write(stream, res, kNoThrow);
      co_return;
    }
    auto res = base_response<http::string_body>(req, http::status::ok);
    res.set(http::field::content_type, page->content_type);
    if (page->content_security_policy) res.set("Content-Security-Policy", *page->content_security_policy);
    std::size_t size = page->body.size();
    if (req.method() != http::verb::head) res.body() = std::move(page->body);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.content_length(size);
    stream.expires_after(kRequestTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kNoThrow);
    if (wec || !res.keep_alive()) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

net::awaitable<void> PageBridge::Impl::serve_page(beast::tcp_stream stream, http::request<http::empty_body> req) {
  stream.expires_never();
  auto conn = std::make_shared<PageConnection>(websocket::stream<beast::tcp_stream>(std::move(stream)),
                                               options.max_queued_bytes);
  auto& ws = conn->ws();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  // Pings keep a quiet page connected and find a vanished one.
  timeouts.idle_timeout = std::chrono::seconds(60);
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(options.max_frame_bytes);
  joining.insert(conn);
  auto [ec] = co_await ws.async_accept(req, kNoThrow);
  if (!ec && options.join_delay.count() > 0) {
    net::steady_timer delay(ioc, options.join_delay);
    co_await delay.async_wait(kNoThrow);
  }
  joining.erase(conn);
  if (ec) {
    log::debug(kLogTarget, "sayfa köprüsü: WebSocket açılamadı: {}", ec.message());
    co_return;
  }
  ws.text(true);
  pages.insert(conn);
  page_count.store(pages.size());
  // What came while it joined is older than all the backlog holds: the backlog fills only
  // while no page is connected, and every page that joins takes all of it.
  conn->open();
  for (auto& frame : backlog) conn->send(std::move(frame), false);
  backlog.clear();
  backlog_size = 0;
  backlog_overflow_logged = false;
  log::debug(kLogTarget, "sayfa köprüsü: sayfa bağlandı ({} bağlı)", pages.size());

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [rec, n] = co_await conn->ws().async_read(buffer, kNoThrow);
    if (rec) {
      if (rec == websocket::error::message_too_big) {
        log::warn(kLogTarget, "sayfa köprüsü: {} baytı aşan ileti, bağlantı kapatıldı", options.max_frame_bytes);
      } else if (rec != websocket::error::closed) {
        log::debug(kLogTarget, "sayfa köprüsü: bağlantı bitti: {}", rec.message());
      }
      break;
    }
    if (!conn->ws().got_text()) {
      conn->send(std::make_shared<const std::string>(
          reply_frame(std::nullopt, false, "yalnızca JSON metin iletileri kabul edilir")));
      continue;
    }
    auto data = buffer.cdata();
    handle_message(conn, std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
  conn->abort();
  pages.erase(conn);
  page_count.store(pages.size());
}

void PageBridge::Impl::handle_message(const std::shared_ptr<PageConnection>& conn, std::string_view text) {
  auto answer_now = [&](std::optional<std::uint64_t> id, std::string error) {
    conn->send(std::make_shared<const std::string>(reply_frame(id, false, error)));
  };
  auto read = read_command_frame(text);
  if (auto* bad = std::get_if<CommandFrameError>(&read)) return answer_now(bad->id, std::move(bad->text));
  CommandCall& call = std::get<CommandCall>(read);
  const std::uint64_t id = call.id;
  const std::string& cmd = call.cmd;

  // The reply may come from any thread, long after this frame; it finds the page again
  // only while that page is still connected.
  std::weak_ptr<PageConnection> weak = conn;
  CommandReply reply([outbox = outbox, weak, id](bool ok, std::string result) {
    auto frame = std::make_shared<const std::string>(reply_frame(id, ok, result));
    outbox->post([weak, frame = std::move(frame)]() mutable {
      if (auto c = weak.lock()) c->send(std::move(frame));
    });
  });
  bool known = false;
  try {
    known = handler && handler(cmd, std::move(call.args), reply);
  } catch (const std::exception& ex) {
    log::error(kLogTarget, "sayfa köprüsü: {} komutu hata fırlattı: {}", log::outside(cmd), ex.what());
    reply.reject("komut işlenemedi");
    return;
  }
  if (!known) reply.reject(unknown_command_text(cmd));
}

void PageBridge::Impl::keep_for_next_page(Frame frame) {
  backlog_size += frame->size();
  backlog.push_back(std::move(frame));
  std::size_t dropped = 0;
  // The newest always stays, whatever its size: it is the one most likely to matter.
  while (backlog.size() > 1 && (backlog.size() > options.backlog_frames || backlog_size > options.backlog_bytes)) {
    backlog_size -= backlog.front()->size();
    backlog.pop_front();
    ++dropped;
  }
  if (dropped > 0 && !backlog_overflow_logged) {
    backlog_overflow_logged = true;
    log::warn(kLogTarget,
              "sayfa köprüsü: bağlı sayfa yokken bekleyen olaylar sınırı aştı ({} olay, {} bayt); en eskileri atılıyor",
              options.backlog_frames, options.backlog_bytes);
  }
}

PageBridge::PageBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageBridge::~PageBridge() { stop(); }

Result<std::unique_ptr<PageBridge>> PageBridge::start(CommandHandler handler, PageBridgeOptions options,
                                                      PageAssets assets) {
  auto token = generate_access_token();
  if (!token) return make_error(fmt::format("page bridge: {}", token.error()));
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options), assets);

  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec && ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
  if (!ec) impl->acceptor.non_blocking(true, ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return make_error(fmt::format("page bridge: listen on 127.0.0.1: {}", ec.message()));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return make_error(fmt::format("page bridge: {}", ec.message()));
  impl->policy.emplace(std::move(*token), impl->port);
  impl->url = impl->policy->page_url();

  impl->url_file = impl->options.url_file ? *impl->options.url_file : default_url_file();
  if (impl->url_file && impl->url_file->empty()) impl->url_file.reset();
  if (impl->url_file) {
    if (auto st = write_url_file(*impl->url_file, impl->url, impl->policy->token()); !st) {
      log::warn(kLogTarget, "sayfa köprüsü: adres dosyası yazılamadı: {}", st.error());
      impl->url_file.reset();
    }
  }

  Impl* raw = impl.get();
  net::co_spawn(raw->ioc, raw->accept_loop(), [](std::exception_ptr e) { log_task_end("kabul döngüsü", e); });
  auto thread = spawn_thread("quelbrin-page-bridge", [raw] { raw->ioc.run(); });
  if (!thread) {
    if (raw->url_file) ::unlink(raw->url_file->c_str());
    return make_error(fmt::format("page bridge: {}", thread.error()));
  }
  raw->thread = std::move(*thread);
  log::info(kLogTarget, "sayfa köprüsü 127.0.0.1:{} üzerinde dinliyor", raw->port);
  return std::unique_ptr<PageBridge>(new PageBridge(std::move(impl)));
}

std::uint16_t PageBridge::port() const { return impl_->port; }
const std::string& PageBridge::url() const { return impl_->url; }
const std::string& PageBridge::origin() const { return impl_->policy->origin(); }
const std::string& PageBridge::token() const { return impl_->policy->token(); }
std::size_t PageBridge::connected_pages() const { return impl_->page_count.load(); }

Status PageBridge::emit(std::string_view event, std::string payload_json) {
  // A frame the page cannot parse would be lost there without a trace; refuse it here.
  if (!env::is_valid_utf8(event) || !env::is_valid_utf8(payload_json) || !Json::accept(payload_json)) {
    return make_error(fmt::format("page bridge: event {}: payload is not one JSON value", quoted(event)));
  }
  auto frame = std::make_shared<const std::string>(event_frame(event, payload_json));
  Impl* impl = impl_.get();
  if (!impl->outbox->post([impl, frame = std::move(frame)] {
        // With no page connected the backlog alone keeps it, for a joining page too, so
        // that none gets it twice.
        if (impl->pages.empty()) return impl->keep_for_next_page(frame);
        for (const auto& page : impl->pages) page->send(frame);
        for (const auto& page : impl->joining) page->send(frame);
      })) {
    return make_error("page bridge: stopped");
  }
  return {};
}

void PageBridge::stop() {
  std::lock_guard lk(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->outbox->close();
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // With the thread gone nothing else touches these; closing them now lets the pages see
  // the end at once, not when the bridge object is destroyed.
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto* s : impl_->http_streams) s->socket().close(ignored);
  for (const auto& page : impl_->pages) page->abort();
  for (const auto& page : impl_->joining) page->abort();
  if (impl_->url_file) ::unlink(impl_->url_file->c_str());
}

}  // namespace quelbrin
