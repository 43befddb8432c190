#include "app/tray.hpp"

#include "app/shell_glue.hpp"
#include "core/signaling_context.hpp"
#include "session/session_services.hpp"

namespace quelbrin {

platform::TraySpec tray_spec(const AppHandle& app) {
  platform::TraySpec spec;
  spec.id = "quelbrin-main";
  spec.tooltip = "Quelbrin — tıkla: göster";
  spec.items = {{"show", "Göster"}, {"end_session", "Oturumu Sonlandır"}, {"quit", "Çıkış"}};
  spec.menu_on_left_click = false;
  spec.on_icon_event = [app](const platform::TrayIconEvent& e) { on_tray_icon_event_handler(app, e); };
  spec.on_menu_event = [app](const std::string& id) { on_tray_menu_event_handler(app, id); };
  return spec;
}

Status build_tray(const AppHandle& app) {
  auto host = app.state ? app.state->get<WindowHost>() : nullptr;
  if (!host || !host->shell) return make_error("tray: no app shell");
  return host->shell->build_tray(tray_spec(app));
}

void on_tray_icon_event_handler(const AppHandle& app, const platform::TrayIconEvent& e) {
  using Kind = platform::TrayIconEvent::Kind;
  if (e.button != platform::TrayButton::Left) return;
  if ((e.kind == Kind::Click && e.state == platform::TrayButtonState::Up) || e.kind == Kind::DoubleClick) {
    show_main_window(app);
  }
}

void on_tray_menu_event_handler(const AppHandle& app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "end_session") {
    if (app.runtime) app.runtime->spawn("end-session", end_session_task(app));
  } else if (id == "quit") {
    exit_app(app);
  }
}

boost::asio::awaitable<void> end_session_task(AppHandle app) {
  auto ctx = signaling_context_lookup(app);
  if (!ctx) co_return;
  (void)co_await end_sessions_of_live_connection(app, *ctx);
}

}  // namespace quelbrin
