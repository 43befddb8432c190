#pragma once
// An AppShell that records what the agent sends to the window.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app_handle.hpp"

namespace quelbrin::testing {

class FakeShell final : public AppShell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  Status emit_event(std::string_view name, std::string payload_json) override {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard lk(mu);
      events.push_back({std::string(name), std::move(payload_json)});
      hook = on_emit;
    }
    if (hook) hook(name);
    return {};
  }
  void show_main_window() override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      ++shows;
      hook = on_show;
    }
    if (hook) hook();
  }
  void raise_main_window_for_prompt() override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      ++prompt_raises;
      hook = on_show;
    }
    if (hook) hook();
  }
  void exit_app(int code) override {
    std::lock_guard lk(mu);
    exit_codes.push_back(code);
  }

  std::vector<Event> events_named(std::string_view name) {
    std::lock_guard lk(mu);
    std::vector<Event> out;
    for (auto& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  std::mutex mu;
  std::vector<Event> events;
  int shows = 0;
  std::function<void()> on_show;  // runs on the raising thread
  // Runs on the emitting thread once the event is recorded (the test sees it from then on).
  std::function<void(std::string_view)> on_emit;
  int prompt_raises = 0;
  std::vector<int> exit_codes;
};

}  // namespace quelbrin::testing
