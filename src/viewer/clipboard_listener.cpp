#include "viewer/clipboard_listener.hpp"

#include <algorithm>
#include <utility>

#include "util/log.hpp"
#include "util/thread.hpp"
#include "viewer/input_channel.hpp"

namespace quelbrin::viewer {

void handle_clipboard_change(host::ClipboardHub& hub, platform::Clipboard& clipboard) {
  auto text = clipboard.read_text();
  if (!text || text->empty()) return;
  {
    std::lock_guard lock(hub.guard_mu);
    if (hub.echo_guard == *text) return;
  }
  auto message = clip_message(*text);
  if (!message) {
    // Sending it would fail on every viewer's channel and end its notices for good.
    log::warn(log::target::kClipboard, "pano metni gönderilemeyecek kadar büyük ({} bayt)", text->size());
    return;
  }
  {
    std::lock_guard lock(hub.guard_mu);
    hub.echo_guard = std::move(text).value();
  }
  std::lock_guard lock(hub.subscribers_mu);
  std::erase_if(hub.subscribers, [&](const pipeline::NoticeSender& s) { return !s.send(*message); });
}

void run_clipboard_listener(host::ClipboardHub& hub, platform::Clipboard& clipboard, platform::ClipboardWatch& watch) {
  while (watch.wait_change() == platform::ClipboardEvent::Changed) handle_clipboard_change(hub, clipboard);
}

void run_clipboard_listener() {
  auto watch = platform::open_clipboard_watch();
  if (!watch) {
    log::warn(log::target::kClipboard, "pano dinleyici başlatılamadı: {}", watch.error());
    return;
  }
  auto clipboard = platform::desktop_clipboard();
  run_clipboard_listener(clipboard_hub(), *clipboard, **watch);
}

Status start_clipboard_listener() {
  auto thread = spawn_thread("quelbrin-clip", [] { run_clipboard_listener(); });
  if (!thread) return std::move(thread).take_error();
  // Detached: the listener lives as long as the process.
  return {};
}

}  // namespace quelbrin::viewer
