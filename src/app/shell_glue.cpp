#include "app/shell_glue.hpp"

#include <sys/resource.h>

#include "core/signaling_context.hpp"
#include "core/version.hpp"
#include "session/session_manager.hpp"
#include "util/log.hpp"

namespace quelbrin {

platform::WindowSpec main_window_spec() {
  platform::WindowSpec spec;
  spec.label = kMainWindowLabel;
  spec.title = kProductName;
  spec.width = 520;
  spec.height = 640;
  spec.min_width = 400;
  spec.min_height = 520;
  spec.visible = false;
  return spec;
}

platform::Window* get_main_window(const AppHandle& app) {
  if (!app.state) return nullptr;
  auto host = app.state->get<WindowHost>();
  if (!host || !host->shell) return nullptr;
  return host->shell->window(kMainWindowLabel);
}

bool live_session_seen(const AppHandle& app) {
  auto ctx = app.state ? signaling_context_lookup(app) : nullptr;
  if (!ctx) return false;
  auto slot = ctx->manager_slot->try_read();
  if (!slot) return false;
  const std::shared_ptr<SessionManager>& manager = **slot;
  if (!manager) return false;
  auto sessions = manager->sessions.try_read();
  return sessions && !(*sessions)->empty();
}

namespace {

// Runs `work` with the main window on the event loop. The visibility question is answered
// there at once, where from any other thread (the signaling strand, an io thread) it would
// wait up to the query bound for the loop.
template <class F>
void on_event_loop_with_main_window(const AppHandle& app, const char* what, bool warn_missing, F work) {
  auto host = app.state ? app.state->get<WindowHost>() : nullptr;
  platform::Shell* shell = host ? host->shell : nullptr;
  if (!shell || !shell->window(kMainWindowLabel)) {
    if (warn_missing) log::warn(log::target::kLib, "ana pencere (main) bulunamadı");
    return;
  }
  const bool handed = shell->invoke([shell, work = std::move(work)] {
    if (platform::Window* window = shell->window(kMainWindowLabel)) work(*window);
  });
  if (!handed) log::debug(log::target::kLib, "{}: olay döngüsü yok", what);
}

}  // namespace

void show_main_window(const AppHandle& app) {
  on_event_loop_with_main_window(app, "show_main_window", true, [app](platform::Window& window) {
    // X11 has no display affinity to reset.
    bool was_visible = window.is_visible().value_or(false);
    window.unminimise();
    window.show();
    if (!was_visible && !live_session_seen(app)) window.focus();
  });
}

void raise_main_window_for_prompt(const AppHandle& app) {
  on_event_loop_with_main_window(app, "raise_main_window_for_prompt", false, [](platform::Window& window) {
    // A failed query counts as hidden: a prompt nobody sees would run out unanswered.
    bool was_visible = window.is_visible().value_or(false);
    window.show();
    window.unminimise();
    if (!was_visible) window.focus();
  });
}

void boost_process_priority() {
  // The nearest to a high priority class; refused without the right, which is fine.
  (void)::setpriority(PRIO_PROCESS, 0, -10);
}

bool on_window_event_handler(platform::Window& window, platform::WindowEventKind event) {
  switch (event) {
    case platform::WindowEventKind::Resized:
      if (window.is_minimised().value_or(false)) {
        window.hide();
        window.unminimise();
        boost_process_priority();
      }
      return false;
    case platform::WindowEventKind::CloseRequested:
      window.hide();
      boost_process_priority();
      return true;
  }
  return false;
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

void exit_app(const AppHandle& app) {
  if (app.shell) app.shell->exit_app(0);
}

}  // namespace quelbrin
