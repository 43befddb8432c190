#pragma once
// The clipboard listener: one thread per process, "quelbrin-clip", started by the first
// session, that sends each new local clipboard text to every session's viewer, except a
// text the viewers already know (the echo guard).
#include "host/clipboard_hub.hpp"
#include "platform/clipboard.hpp"
#include "util/result.hpp"

namespace quelbrin::viewer {

// One change of the clipboard: reads it and, when it holds a new non-empty text, stores
// the text in the guard and queues {"t":"clip","text":...} for every subscriber, dropping
// the subscribers whose queue is closed.
void handle_clipboard_change(host::ClipboardHub& hub, platform::Clipboard& clipboard);

// Handles every change `watch` reports until it is stopped.
void run_clipboard_listener(host::ClipboardHub& hub, platform::Clipboard& clipboard, platform::ClipboardWatch& watch);

// The thread body: the process's hub and clipboard and a watch of its own. Returns only
// when the watch cannot be set up (logged as a warning).
void run_clipboard_listener();

// Starts "quelbrin-clip" with the thread body above; it runs for the rest of the process.
Status start_clipboard_listener();

}  // namespace quelbrin::viewer
