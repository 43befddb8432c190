#pragma once
// The setup step of the desktop agent: settings folder, stream settings, device id, the
// records of the state registry, host name, tray, window, priority, then the run loop.
#include <filesystem>
#include <string>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "util/result.hpp"

namespace quelbrin {

// Runs once on the main thread, after the window "main" exists. An error ends the app.
Status setup_app(const AppHandle& app);

// The device id in `config_dir`/device-id: kept when the file holds nine ASCII digits
// (white space around them tolerated), else a new random one is written. A file that
// exists but cannot be read as UTF-8 text is an error; no new id is made then.
Result<std::string> load_or_create_device_id(const std::filesystem::path& config_dir);

// A new id: nine digits from 100000000 to 999999998.
std::string random_device_id();

// The machine's host name, "unknown" when it cannot be read.
std::string read_host_name();

}  // namespace quelbrin
