#pragma once
// An app handle over the recording shell, a runtime, and neighbour services that record
// their calls and answer from a script; for the shell glue and the run loop.
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/agent_services.hpp"
#include "core/app_handle.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/run_on.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace quelbrin::testing {

struct ScriptedServices {
  std::mutex mu;
  std::optional<PreferredRelay> preferred;
  Result<DiscoveredRelays> discovery = make_error("HTTP 500");
  Result<SignalingTarget> selected = make_error("Uygun relay bulunamadı");
  std::string session_end = "bağlantı kapandı";

  int discover_calls = 0;
  std::vector<std::string> selected_ids;
  std::vector<PreferredRelay> saved;
  int sessions = 0;
  std::vector<std::pair<std::string, std::string>> schedules;  // device id, version

  int session_count() {
    std::lock_guard lk(mu);
    return sessions;
  }

  std::shared_ptr<AgentServices> make(Clock& clock) {
    auto s = std::make_shared<AgentServices>();
    s->clock = &clock;
    s->load_preferred_relay = [this](const std::filesystem::path&) {
      std::lock_guard lk(mu);
      return preferred;
    };
    s->save_preferred_relay = [this](const std::filesystem::path&, const PreferredRelay& r) -> Status {
      std::lock_guard lk(mu);
      saved.push_back(r);
      return {};
    };
    s->discover_relays = [this]() -> boost::asio::awaitable<Result<DiscoveredRelays>> {
      std::lock_guard lk(mu);
      ++discover_calls;
      co_return discovery;
    };
    s->select_relay_by_id = [this](std::string id) -> boost::asio::awaitable<Result<SignalingTarget>> {
      std::lock_guard lk(mu);
      selected_ids.push_back(id);
      co_return selected;
    };
    s->run_signaling_session = [this](AppHandle,
                                      std::shared_ptr<SignalingContext>) -> boost::asio::awaitable<std::string> {
      std::lock_guard lk(mu);
      ++sessions;
      co_return session_end;
    };
    s->run_update_schedule = [this](AppHandle, std::string device_id, std::string version,
                                    UpdateTargetProvider) -> boost::asio::awaitable<void> {
      std::lock_guard lk(mu);
      schedules.emplace_back(device_id, version);
      co_return;
    };
    return s;
  }
};

// The runtime stops first, so no task runs while anything it uses goes away. The clock goes
// next and the runtime's io_context after it: a task still asleep on the clock is handed
// back to that io_context to be destroyed, which must therefore still exist.
struct AgentFixture {
  ScriptedServices script;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  Runtime runtime{2, 1};
  AppHandle app{shell, std::make_shared<StateRegistry>(), &runtime};
  ManualClock clock;

  ~AgentFixture() { runtime.stop(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_on(runtime, std::move(task));
  }
};

}  // namespace quelbrin::testing
