#pragma once
// A private Xorg on the dummy video driver for one test, with several monitors on its one
// screen, which Xvfb cannot have (it refuses monitors set from a client). The server runs
// as the test's own user with a config, a log and a config folder of its own in a temporary
// folder (nothing of the system's X configuration but the packaged quirks), no input
// devices, and a display number it picks itself (-displayfd). The screen is the bounding
// box of the monitors; the monitors are then set with `xrandr --setmonitor`, the first one
// taking the place of the dummy output's own. $DISPLAY points at the server, which is
// stopped and reaped, and its folder removed, when the object goes.
//
// Where no server comes up (the packages are missing: scripts/deps.sh installs them),
// running() is false and error() says why.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/x_server_process.hpp"

namespace quelbrin::testing {

class XorgDummyServer {
 public:
  struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  // Two 1920 × 1080 monitors side by side.
  XorgDummyServer() : XorgDummyServer({{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}) {}

  explicit XorgDummyServer(std::vector<Rect> monitors) : monitors_(std::move(monitors)) {
    if (monitors_.empty()) {
      error_ = "no monitors asked for";
      return;
    }
    std::uint32_t w = 0, h = 0;
    for (const Rect& m : monitors_) {
      if (m.x < 0 || m.y < 0 || m.width == 0 || m.height == 0) {
        error_ = "a monitor must lie at non-negative coordinates and have a size";
        return;
      }
      w = std::max(w, static_cast<std::uint32_t>(m.x) + m.width);
      h = std::max(h, static_cast<std::uint32_t>(m.y) + m.height);
    }
    std::string dir = (std::filesystem::temp_directory_path() / "quelbrin-xorg-XXXXXX").string();
    if (!::mkdtemp(dir.data())) {
      error_ = "no temporary folder for the server";
      return;
    }
    dir_ = dir;
    std::filesystem::create_directory(dir_ / "conf.d");
    width_ = w;
    height_ = h;
    write_config(w, h);
    if (!start_server() || !set_monitors()) stop();
    if (running()) ::setenv("DISPLAY", display_.c_str(), 1);
  }

  ~XorgDummyServer() {
    stop();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  XorgDummyServer(const XorgDummyServer&) = delete;
  XorgDummyServer& operator=(const XorgDummyServer&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::vector<Rect>& monitors() const { return monitors_; }
  // Why the server is not running, with the errors of its log.
  const std::string& error() const { return error_; }

  void stop() {
    stop_process(pid_, std::chrono::seconds(10));
    pid_ = -1;
  }

 private:
  // A mode at 30 Hz with short blanking keeps the pixel clock of a wide screen under the
  // dummy driver's limit.
  // The mode's clock and timings, as xrandr --newmode and a config's Modeline take them.
  static std::vector<std::string> modeline(std::uint32_t w, std::uint32_t h) {
    const std::uint32_t htotal = w + 160, vtotal = h + 31;
    std::ostringstream mhz;
    mhz.setf(std::ios::fixed);
    mhz.precision(2);
    mhz << static_cast<double>(htotal) * vtotal * 30 / 1e6;
    return {mhz.str(),          std::to_string(w),      std::to_string(w + 48),     std::to_string(w + 80),
            std::to_string(htotal), std::to_string(h), std::to_string(h + 3), std::to_string(h + 8),
            std::to_string(vtotal), "+HSync",           "-VSync"};
  }

  void write_config(std::uint32_t w, std::uint32_t h) {
    const std::uint64_t video_kib = std::uint64_t{w} * h * 4 / 1024 + 4096;
    const std::string mode = std::to_string(w) + "x" + std::to_string(h);
    std::ofstream conf(dir_ / "xorg.conf");
    conf << "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n  VideoRam " << video_kib
         << "\nEndSection\n"
         << "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0 - 1000.0\n  VertRefresh 5.0 - 200.0\n"
         << "  Modeline \"" << mode << "\"";
    for (const std::string& field : modeline(w, h)) conf << " " << field;
    conf << "\nEndSection\n"
         << "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n  Monitor \"monitor\"\n"
         << "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Modes \"" << mode << "\"\n    Virtual " << w
         << " " << h << "\n  EndSubSection\nEndSection\n";
    // In the config folder, which must not be empty: the server takes no input device of the
    // machine's and never switches virtual terminals.
    std::ofstream flags(dir_ / "conf.d" / "flags.conf");
    flags << "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\n  Option \"AutoEnableDevices\" \"false\"\n"
          << "  Option \"AutoAddGPU\" \"false\"\n  Option \"DontVTSwitch\" \"true\"\nEndSection\n";
  }

  bool start_server() {
    // The server itself, not the wrapper that may stand in front of it and refuse a user
    // who is not on the console.
    std::string exe = "/usr/lib/xorg/Xorg";
    if (::access(exe.c_str(), X_OK) != 0) exe = "Xorg";
    StartedXServer started = start_x_server({exe, "-displayfd", "3", "-config", (dir_ / "xorg.conf").string(),
                                             "-configdir", (dir_ / "conf.d").string(), "-logfile", log_path(),
                                             "-nolisten", "tcp", "-noreset", "-novtswitch"},
                                            std::chrono::seconds(30));
    pid_ = started.pid;
    if (started.pid <= 0) {
      error_ = "Xorg could not be started (" + exe + ": " + std::strerror(started.spawn_error) +
               "); scripts/deps.sh installs xserver-xorg-core and xserver-xorg-video-dummy";
      return false;
    }
    if (started.display.empty()) {
      error_ = "Xorg with the dummy driver did not come up (scripts/deps.sh installs xserver-xorg-core and "
               "xserver-xorg-video-dummy)" +
               log_errors();
      return false;
    }
    display_ = started.display;
    return true;
  }

  bool set_monitors() {
    // The driver may start on a smaller mode of its own, and the pointer cannot leave the
    // output's mode: the output is given one of the full size, which sizes the screen too.
    const std::string full = "quelbrin-" + std::to_string(width_) + "x" + std::to_string(height_);
    std::vector<std::string> newmode = {"xrandr", "-display", display_, "--newmode", full};
    for (std::string& field : modeline(width_, height_)) newmode.push_back(std::move(field));
    if (!run(newmode) || !run({"xrandr", "-display", display_, "--addmode", "DUMMY0", full}) ||
        !run({"xrandr", "-display", display_, "--output", "DUMMY0", "--mode", full})) {
      error_ = "xrandr could not give the output a mode of " + full + " on " + display_ +
               " (is x11-xserver-utils installed?)" + log_errors();
      display_.clear();
      return false;
    }
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
      const Rect& m = monitors_[i];
      // Millimetres at 96 dpi.
      std::ostringstream geometry;
      geometry << m.width << "/" << m.width * 254 / 960 << "x" << m.height << "/" << m.height * 254 / 960 << "+" << m.x
               << "+" << m.y;
      const std::string name = "TEST-" + std::to_string(i + 1);
      const std::string output = i == 0 ? "DUMMY0" : "none";
      if (!run({"xrandr", "-display", display_, "--setmonitor", name, geometry.str(), output})) {
        error_ = "xrandr --setmonitor " + name + " " + geometry.str() + " " + output + " failed on " + display_ +
                 " (is x11-xserver-utils installed?)" + log_errors();
        display_.clear();
        return false;
      }
    }
    return true;
  }

  static bool run(const std::vector<std::string>& args) {
    const pid_t pid = spawn_process(args);
    if (pid <= 0) return false;
    const std::optional<int> code = wait_exit(pid, std::chrono::seconds(30));
    if (!code) stop_process(pid);
    return code == 0;
  }

  std::string log_path() const { return (dir_ / "Xorg.log").string(); }

  // The last error lines of the log, for the failure message.
  std::string log_errors() const {
    std::ifstream log(log_path());
    std::vector<std::string> errors;
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("[", 0) == 0 && line.find("(EE)") != std::string::npos) errors.push_back(line);
    }
    if (errors.empty()) return {};
    std::string out = "; the server's log said:";
    for (std::size_t i = errors.size() > 12 ? errors.size() - 12 : 0; i < errors.size(); ++i) out += "\n  " + errors[i];
    return out;
  }

  std::vector<Rect> monitors_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace quelbrin::testing
