#pragma once
// The shell glue: bringing the window "main" forward, its event handler, the hand-over of
// a second launch, and the process priority.
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/window_host.hpp"
#include "platform/shell.hpp"

namespace quelbrin {

// The window "main" and its fixed attributes.
platform::WindowSpec main_window_spec();

// Nothing when no window "main" exists. Any thread.
platform::Window* get_main_window(const AppHandle& app);

// Unminimises and shows the window; a window that was hidden also gets the focus unless a
// viewer session is seen live. Never waits for a lock. Any thread.
void show_main_window(const AppHandle& app);

// For a prompt the local user must answer (the consent request): shows and unminimises the
// window, and focuses it when it was not visible, sessions or not. Without the window
// nothing happens. Any thread.
void raise_main_window_for_prompt(const AppHandle& app);

// True only when the context is registered and both its manager slot and that manager's
// session map can be read at once and hold a session.
bool live_session_seen(const AppHandle& app);

// Raises the process priority, best effort; any number of times.
void boost_process_priority();

// Close and minimise hide the window; returns true when the close is prevented.
bool on_window_event_handler(platform::Window& window, platform::WindowEventKind event);

// A later launch of the agent handed its arguments over: the window comes forward.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// Ends the app with exit code 0.
void exit_app(const AppHandle& app);

}  // namespace quelbrin
