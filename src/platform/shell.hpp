#pragma once
// The desktop's windowing layer: the event loop of the main thread, the window "main" with
// its webview, and the tray icon. GTK 3 + WebKitGTK 4.1 + ayatana-appindicator on Linux
// (platform/linux/gtk_shell.hpp); platform/fake/shell.hpp for tests.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quelbrin::platform {

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 0;  // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Shown right after creation; the shell glue decides when the window comes forward.
  bool visible = false;
};

enum class WindowEventKind { Resized, CloseRequested };

// A cookie that the window's webview holds before it loads its page: the page's access
// token reaches the page this way, never in a URL. A session cookie, HttpOnly and
// SameSite=Strict, for `host` only.
struct PageCookie {
  std::string name;
  std::string value;
  std::string host;
  std::string path = "/";
};

// The main window. Every method may be called from any thread: on the main thread it acts
// at once; from another thread the request goes to the event loop, and a query waits for
// the loop's answer at most `kQueryBound` (no answer counts as a failed query).
class Window {
 public:
  static constexpr std::chrono::milliseconds kQueryBound{2000};

  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimise() = 0;
  virtual void focus() = 0;
  // The informational kind: the window is marked as wanting the user, never focused.
  virtual void request_attention() = 0;
  // Nothing when the query failed.
  virtual std::optional<bool> is_visible() = 0;
  virtual std::optional<bool> is_minimised() = 0;
  // Opens `url` in the window's webview, once `cookie` (when given) is set there. The
  // webview keeps nothing on disk. When its web process dies the page is loaded again
  // the same way.
  virtual void load_url(std::string url, std::optional<PageCookie> cookie) = 0;
};

// Called on the main thread; returning true prevents the default action (the close).
using WindowEventHandler = std::function<bool(Window&, WindowEventKind)>;

enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Down, Up };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  // The menu opens on the right button only.
  bool menu_on_left_click = false;
  // Both run on the main thread.
  std::function<void(const TrayIconEvent&)> on_icon_event;
  std::function<void(const std::string& item_id)> on_menu_event;
};

// What a tray backend is handed; it lives as long as the shell.
class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Shows the icon with its id, tooltip and menu; `icon_png` is the default window icon as PNG bytes.
  virtual Status show(const TraySpec& spec, const std::vector<unsigned char>& icon_png) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop on the calling (main) thread; `on_ready` runs once from inside the
  // loop. Returns the code given to `request_exit`, 0 when the loop ends otherwise.
  virtual int run(std::function<void()> on_ready) = 0;
  // Main thread only, once the loop runs.
  virtual Status create_window(const WindowSpec& spec, WindowEventHandler on_event) = 0;
  // Nothing when no window of that label exists. Any thread.
  virtual Window* window(std::string_view label) = 0;
  // Main thread only. Fails when the tray cannot be made or there is no default window icon.
  virtual Status build_tray(const TraySpec& spec) = 0;
  // Any thread; false when the request could not be handed to the event loop.
  virtual bool request_exit(int code) = 0;
  // Runs `task` on the main thread (at once when called there); false when the loop is gone.
  virtual bool invoke(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;
};

}  // namespace quelbrin::platform
