#pragma once
// The tray icon "quelbrin-main" and its menu: show the window, end every session, quit.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "platform/shell.hpp"

namespace quelbrin {

platform::TraySpec tray_spec(const AppHandle& app);

// Fails with the shell's error when the icon or the menu cannot be made.
Status build_tray(const AppHandle& app);

void on_tray_icon_event_handler(const AppHandle& app, const platform::TrayIconEvent& event);
void on_tray_menu_event_handler(const AppHandle& app, const std::string& item_id);

// Ends every live session of the current connection (hangups sent); the connection stays.
boost::asio::awaitable<void> end_session_task(AppHandle app);

}  // namespace quelbrin
