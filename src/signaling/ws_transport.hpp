#pragma once
// The WebSocket transport under the signaling connection, as the connection loop sees it.
// The real one is Beast over TLS (ws_client.cpp, the only unit that includes Beast); tests
// script their own.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "signaling/keep_alive.hpp"
#include "util/result.hpp"

namespace quelbrin {

struct WsEvent {
  enum class Kind {
    Text,    // payload: the message
    Binary,  // payload: the message
    Ping,    // payload: the ping's payload
    Pong,
    Close,   // payload: the close frame's reason text (may be empty)
    End,     // the stream ended without a close frame
    Error,   // payload: the read error's text
  };
  Kind kind = Kind::End;
  std::string payload;
};

// One open connection. All calls come from the connection's own strand: at most one read
// and one write are outstanding at a time.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // The next event. A transport that answers pings by itself need not report them; the
  // connection then writes no pong of its own.
  virtual boost::asio::awaitable<WsEvent> read() = 0;
  virtual boost::asio::awaitable<Status> write_text(std::string text) = 0;
  virtual boost::asio::awaitable<Status> write_pong(std::string payload) = 0;
  virtual boost::asio::awaitable<Status> write_ping(std::string payload) = 0;
  // `heard` runs on the connection's strand for every ping and pong the server sends, also
  // for those `read` does not report: they show that the server is still there.
  virtual void on_control_frame(std::function<void()> heard) = 0;
  // Closes the socket at once, without a close frame; a pending read then ends.
  virtual void shut() = 0;
};

class WsConnector {
 public:
  virtual ~WsConnector() = default;
  // Connects and performs the opening handshake on `executor` (a strand). The error is the
  // whole text the session returns: "TLS: {}", "istek: {}" or "WebSocket: {}".
  virtual boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> connect(boost::asio::any_io_executor executor,
                                                                                std::string url) = 0;
};

// Beast over TCP, with TLS for wss:// (system trust store or SSL_CERT_FILE/SSL_CERT_DIR,
// host name always checked). Plain ws:// only for a loopback host. The name lookup, the
// connect and both handshakes together are bounded by 20 s; the socket carries `tcp`.
std::shared_ptr<WsConnector> make_beast_connector(TcpKeepAlive tcp = {});

}  // namespace quelbrin
