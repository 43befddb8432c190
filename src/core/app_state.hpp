#pragma once
// The record the setup step registers for the window's commands.
#include <filesystem>
#include <string>

namespace quelbrin {

// What the window's commands read: the settings folder and the device id. Immutable once
// registered.
struct AppState {
  std::filesystem::path config_dir;
  std::string device_id;
};

}  // namespace quelbrin
