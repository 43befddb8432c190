#pragma once
// The setup step of the desktop agent: settings folder, stream settings, device id, the
// records of the state registry, host name, tray, window, priority, then the run loop.
#include <filesystem>
#include <string>

#include "app/app_handle.hpp"
#include "util/result.hpp"

namespace quelbrin {

// What the window's commands read: the settings folder and the device id. Immutable once
// registered.
struct AppState {
  std::filesystem::path config_dir;
  std::string device_id;
};

// Runs once on the main thread, after the window "main" exists. An error ends the app.
Status setup_app(const AppHandle& app);

// The device id in `config_dir`/device-id: kept when the file holds nine ASCII digits
// (white space around them tolerated), else a new random one is written. A file that
// exists but cannot be read as UTF-8 text is an error; no new id is made then.
Result<std::string> load_or_create_device_id(const std::filesystem::path& config_dir);

// A new id: nine digits from 100000000 to 999999998.
std::string random_device_id();

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// The machine's host name, "unknown" when it cannot be read.
std::string read_host_name();

}  // namespace quelbrin
