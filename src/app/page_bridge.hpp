#pragma once
// The window's page bridge: a small HTTP and WebSocket server on 127.0.0.1 (random port)
// that serves the embedded page files and carries UI command calls and UI events between
// the page and the agent. Every request needs this run's token in its cookie
// (page_access.hpp).
//
// Anyone on the machine can connect to the port, so a connection that has not shown the
// token yet is held only briefly and only a few of them at a time: at the cap the oldest
// is closed to make room, but only once it has had a short grace (newer ones go into a
// small reserve meanwhile, and with that full too the next waits in the listen queue), so
// that a flood of idle connections can neither use up the agent's descriptors, nor keep
// the page out for long, nor cut the page's own connection in the moment between its
// accept and its request.
//
// WebSocket at "/ws", JSON text frames:
//   page -> agent   {"id":N,"cmd":"name","args":{...}}
//   agent -> page   {"id":N,"ok":true,"result":<json>} or {"id":N,"ok":false,"error":"text"}
//   agent -> page   {"event":"name","payload":<json>}
// A frame that cannot be answered by id (not JSON, no id) gets {"id":null,"ok":false,...}.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_assets.hpp"
#include "core/ui_command.hpp"
#include "util/result.hpp"

namespace quelbrin {

struct PageBridgeOptions {
  // Where the page URL and the cookie that lets a browser in are written, mode 0600, for
  // tests; removed by stop(). Two lines: "http://127.0.0.1:PORT/" and
  // "quelbrin_token=TOKEN". Nothing: default_url_file(). An empty path: no file.
  std::optional<std::filesystem::path> url_file;
  std::uint16_t port = 0;  // 0: any free port
  std::size_t max_frame_bytes = std::size_t{1} << 20;
  // A page that does not read its frames is dropped once this much waits for it.
  std::size_t max_queued_bytes = std::size_t{64} << 20;
  // Connections that have not yet sent a request with the token, at most.
  std::size_t max_pending_connections = 32;
  // How long such a connection is safe from being closed to make room for a newer one.
  std::chrono::milliseconds pending_grace{500};
  // Beyond the cap, connections still within their grace, at most.
  std::size_t pending_reserve = 224;
  // How long a new connection has for its first request.
  std::chrono::milliseconds first_request_timeout{5000};
  // Events kept while no page is connected, at most (the oldest go first).
  std::size_t backlog_frames = 256;
  std::size_t backlog_bytes = std::size_t{16} << 20;
  // For tests: holds each page this long between the answer to its handshake and its
  // joining the connected pages, the moment that a loaded machine can stretch.
  std::chrono::milliseconds join_delay{0};
};

// $XDG_RUNTIME_DIR/quelbrin-ui.url; nothing when XDG_RUNTIME_DIR is unset or not absolute.
std::optional<std::filesystem::path> default_url_file();

class PageBridge {
 public:
  // Listens, writes the URL file and starts the bridge's thread. `handler` is called on
  // that thread for every command call and must not block.
  static Result<std::unique_ptr<PageBridge>> start(CommandHandler handler, PageBridgeOptions options = {},
                                                   PageAssets assets = PageAssets());
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  std::uint16_t port() const;
  // The page's address; it holds no token.
  const std::string& url() const;
  const std::string& origin() const;
  // The token that the cookie `kTokenCookie` must carry: for the window's cookie and the
  // URL file only, never for a log or a URL.
  const std::string& token() const;

  // Sends the event to every connected page, and to one still opening its socket once it
  // is open; `payload_json` is one serialised JSON value (anything else is refused). Any
  // thread; fire-and-forget. While no page is connected the latest events wait for the
  // next one. Fails when stopped or for a bad payload.
  Status emit(std::string_view event, std::string payload_json);
  std::size_t connected_pages() const;

  // Closes every connection, ends the thread and removes the URL file. Idempotent.
  // Never from the command handler: it runs on the thread that stop() waits for.
  void stop();

  struct Impl;

 private:
  explicit PageBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelbrin
