#pragma once
// The desktop agent from the app shell on: single-instance guard, app context, GTK shell,
// page bridge, the window "main", the setup step and the event loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/page_bridge.hpp"
#include "core/agent_services.hpp"
#include "core/app_handle.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"

namespace quelbrin {

// The AppShell of the real desktop: UI events go to the page through the bridge, the
// window through the windowing layer.
class DesktopAppShell final : public AppShell {
 public:
  DesktopAppShell(platform::Shell& shell, std::shared_ptr<StateRegistry> state, Runtime* runtime)
      : shell_(shell), state_(std::move(state)), runtime_(runtime) {}

  Status emit_event(std::string_view name, std::string payload_json) override;
  void show_main_window() override;
  void raise_main_window_for_prompt() override;
  void exit_app(int code) override;

  // Set once the bridge runs; cleared before it stops.
  void set_bridge(PageBridge* bridge);

 private:
  platform::Shell& shell_;
  std::shared_ptr<StateRegistry> state_;
  Runtime* runtime_;
  std::mutex mu_;
  PageBridge* bridge_ = nullptr;
};

struct DesktopShellDeps {
  std::shared_ptr<AgentServices> services;  // defaults when empty
  CommandHandler command_handler;       // the window command dispatcher when empty
  std::function<std::unique_ptr<platform::TrayBackend>()> make_tray;  // ayatana when empty
  platform::SingleInstanceOptions single_instance;
  PageBridgeOptions bridge;
};

int run_desktop_shell_with(const std::vector<std::string>& args, DesktopShellDeps deps);

}  // namespace quelbrin
