#pragma once
// Scriptable stand-ins for the process-level platform services, for tests.
#include <functional>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace quelbrin::platform::fake {

class Elevation final : public platform::Elevation {
 public:
  bool elevated = true;
  bool relaunch_ok = true;
  std::vector<std::pair<std::string, bool>> relaunches;  // params, hidden
  // Runs inside each relaunch, as the administrator prompt would (tests hold it there).
  std::function<void()> during;

  bool is_process_elevated() override { return elevated; }
  Status relaunch_elevated(std::string_view params, bool hidden) override {
    if (during) during();
    relaunches.emplace_back(std::string(params), hidden);
    if (!relaunch_ok) return make_error("yönetici onayı verilmedi");
    return {};
  }
};

class ServiceDispatcher final : public platform::ServiceDispatcher {
 public:
  bool started_by_manager = false;
  std::vector<std::string> runs;

  Status run(std::string_view name, const std::function<void()>& service_main) override {
    runs.emplace_back(name);
    if (!started_by_manager) return make_error("not started by the service manager");
    service_main();
    return {};
  }
};

}  // namespace quelbrin::platform::fake
