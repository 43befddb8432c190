#include "app/setup.hpp"

#include "app/agent_loop.hpp"
#include "app/shell_glue.hpp"
#include "app/start_notice.hpp"
#include "app/tray.hpp"
#include "build_config.hpp"
#include "core/agent_services.hpp"
#include "core/signaling_context.hpp"
#include "platform/clipboard.hpp"
#include "platform/paths.hpp"
#include "session/ui_commands.hpp"
#include "settings/stream_prefs.hpp"
#include "util/log.hpp"

namespace quelbrin {

Status setup_app(const AppHandle& app) {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return make_error("settings folder: " + roaming.error());
  const std::filesystem::path config_dir = *roaming / build::kAppIdentifier;

  load_stream_prefs(config_dir);

  auto device_id = load_or_create_device_id(config_dir);
  if (!device_id) return make_error(device_id.error());

  app.state->manage(std::make_shared<AppState>(AppState{config_dir, *device_id}));
  register_relay_picker_gate(app);
  if (!app.state->get<ClipboardWriter>()) {
    // Opened on the first copy only: a desktop that never copies needs no clipboard thread.
    app.state->manage(std::make_shared<ClipboardWriter>(
        ClipboardWriter{[](const std::string& text) { return platform::desktop_clipboard()->write_text(text); }}));
  }

  print_start_notice(config_dir);
  std::string host_name = read_host_name();

  // Without an icon the window and the sessions still work; a desktop without a tray host,
  // or a folder for the icon that cannot be made, must not keep the agent from starting.
  if (Status st = build_tray(app); !st) log::warn(log::target::kLib, "tepsi simgesi oluşturulamadı: {}", st.error());

  show_main_window(app);
  boost_process_priority();

  auto services = app.state->get<AgentServices>();
  if (!services) {
    services = std::make_shared<AgentServices>(AgentServices::defaults(*app.runtime));
    app.state->manage(services);
  }
  app.runtime->spawn("agent_loop", agent_loop(app, *device_id, std::move(host_name), config_dir, services));
  return {};
}

}  // namespace quelbrin
