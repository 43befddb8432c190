#pragma once
// The GTK 3 shell: event loop on the main thread, WebKitGTK window, tray backend.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace quelbrin::platform::gtk {

struct ShellOptions {
  // The default window icon (PNG). Without one the tray cannot be built.
  std::vector<unsigned char> icon_png;
  // The tray backend; ayatana-appindicator when empty.
  std::function<std::unique_ptr<TrayBackend>()> make_tray;
};

class GtkShell;

// Must be called on the main thread. Fails when GTK cannot open the display.
Result<std::unique_ptr<GtkShell>> make_shell(ShellOptions options);

class GtkShell final : public Shell {
 public:
  ~GtkShell() override;
  int run(std::function<void()> on_ready) override;
  Status create_window(const WindowSpec& spec, WindowEventHandler on_event) override;
  Window* window(std::string_view label) override;
  Status build_tray(const TraySpec& spec) override;
  bool request_exit(int code) override;
  bool invoke(std::function<void()> task) override;
  bool on_main_thread() const override;

  // SIGTERM and SIGINT call `handler` (with the signal) on the main thread while the
  // loop runs, in place of ending the process at once. Once the loop has ended they end
  // the process again. Main thread, before run().
  void on_stop_signals(std::function<void(int)> handler);

  // For tests of the window: loads `html` in the webview of `label` with `base_url` as
  // its origin, and runs a script there (off the main thread only; waits with the bound).
  Status load_html(std::string_view label, std::string html, std::string base_url);
  std::optional<std::string> evaluate_script(std::string_view label, std::string script);
  // Count of finished page loads of the window's webview.
  unsigned page_loads(std::string_view label);

  struct Impl;

 private:
  friend Result<std::unique_ptr<GtkShell>> make_shell(ShellOptions options);
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The agent's generated default icon as PNG bytes (64x64).
std::vector<unsigned char> default_icon_png();

// The tray on libayatana-appindicator3.
std::unique_ptr<TrayBackend> make_ayatana_tray();

}  // namespace quelbrin::platform::gtk
