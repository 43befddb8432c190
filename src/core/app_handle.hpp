#pragma once
// The app handle: what every part of the desktop agent holds to reach the window, the
// state registry and the async runtime. Cheap to copy; all members are shared.
#include <memory>
#include <string>
#include <string_view>

#include "core/state_registry.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace quelbrin {

// The app shell as the rest of the agent sees it. The GTK shell implements it; tests use
// fakes (tests/support/fake_shell.hpp). Every method may be called from any thread.
class AppShell {
 public:
  virtual ~AppShell() = default;
  // Sends the UI event `name` with a JSON payload (already serialised) to every window.
  virtual Status emit_event(std::string_view name, std::string payload_json) = 0;
  // Brings the window "main" forward (with the focus rule of the shell glue).
  virtual void show_main_window() = 0;
  // Brings it forward for a prompt the local user must answer: focused whenever it was
  // hidden, also while a session runs.
  virtual void raise_main_window_for_prompt() = 0;
  // Asks the event loop to end the app with `code`.
  virtual void exit_app(int code) = 0;
};

struct AppHandle {
  std::shared_ptr<AppShell> shell;
  std::shared_ptr<StateRegistry> state;
  Runtime* runtime = nullptr;  // owned by the process' start-up code, outlives every task

  Status emit(std::string_view name, std::string payload_json) const {
    if (!shell) return make_error("app shell: no window");
    return shell->emit_event(name, std::move(payload_json));
  }
};

}  // namespace quelbrin
