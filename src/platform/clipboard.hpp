#pragma once
// Text on the desktop's clipboard, and a watch that tells when it changes. On Linux the
// clipboard is the X CLIPBOARD selection as UTF-8 text: a clipboard has an X connection
// and a thread of its own that owns the selection after a write and answers other
// clients' requests for as long as it holds it. A watch has one more connection, on which
// XFixes reports every new owner of the selection.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace quelbrin::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text. Fails when it holds no text, when its owner does not answer in
  // time, and when the text is larger than the clipboard's limit.
  virtual Result<std::string> read_text() = 0;
  // Puts `text` on the clipboard as the only text it offers.
  virtual Status write_text(const std::string& text) = 0;
};

enum class ClipboardEvent { Changed, Stopped };

class ClipboardWatch {
 public:
  virtual ~ClipboardWatch() = default;
  // Blocks until the clipboard has a new owner (this process included), or until stop().
  virtual ClipboardEvent wait_change() = 0;
  // From any thread: the waiting (and every later) wait_change() returns Stopped.
  virtual void stop() = 0;
};

struct ClipboardOptions {
  // How long a read waits for the clipboard's owner, per answer.
  std::chrono::milliseconds read_timeout{500};
  // The largest text read or written; a desktop client may offer any amount.
  std::size_t max_text_bytes = std::size_t{16} << 20;
};

// A clipboard with a connection and a thread of its own, on $DISPLAY (connected on first
// use, and again after the server went away). The thread ends with the object.
std::shared_ptr<Clipboard> open_clipboard(ClipboardOptions options = {});

// The process's clipboard, opened on first use and kept for the life of the process: the
// selection it owns must outlive every session that wrote it.
std::shared_ptr<Clipboard> desktop_clipboard();

// Opens a watch on $DISPLAY; call it on the thread that waits on it. Fails when the
// display cannot be opened or has no XFixes.
Result<std::unique_ptr<ClipboardWatch>> open_clipboard_watch();

}  // namespace quelbrin::platform
