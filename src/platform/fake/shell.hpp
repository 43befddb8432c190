#pragma once
// A windowing layer in memory, for tests of the shell glue: the window keeps its state as
// flags and records every request; the tray keeps the menu it was given.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace quelbrin::platform::fake {

class Window final : public platform::Window {
 public:
  explicit Window(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void show() override { record("show", [&] { visible = true; }); }
  void hide() override { record("hide", [&] { visible = false; }); }
  void unminimise() override { record("unminimise", [&] { minimised = false; }); }
  void focus() override { record("focus", [&] { focused = true; }); }
  void request_attention() override { record("request_attention", [] {}); }
  std::optional<bool> is_visible() override {
    std::lock_guard lk(mu);
    if (fail_queries) return std::nullopt;
    return visible;
  }
  std::optional<bool> is_minimised() override {
    std::lock_guard lk(mu);
    if (fail_queries) return std::nullopt;
    return minimised;
  }
  void load_url(std::string url, std::optional<PageCookie> cookie) override {
    record("load_url", [&] {
      urls.push_back(std::move(url));
      cookies.push_back(std::move(cookie));
    });
  }

  std::vector<std::string> take_calls() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  bool visible = false;
  bool minimised = false;
  bool focused = false;
  bool fail_queries = false;
  std::vector<std::string> calls;
  std::vector<std::string> urls;
  std::vector<std::optional<PageCookie>> cookies;

 private:
  template <class F>
  void record(const char* what, F&& f) {
    std::lock_guard lk(mu);
    calls.emplace_back(what);
    f();
  }
  std::string label_;
};

class Shell final : public platform::Shell {
 public:
  int run(std::function<void()> on_ready) override {
    if (on_ready) on_ready();
    return exit_code.load();
  }
  Status create_window(const WindowSpec& spec, WindowEventHandler on_event) override {
    std::lock_guard lk(mu);
    specs.push_back(spec);
    main = std::make_unique<Window>(spec.label);
    main->visible = spec.visible;
    handler = std::move(on_event);
    return {};
  }
  platform::Window* window(std::string_view label) override {
    std::lock_guard lk(mu);
    if (!main || main->label() != label) return nullptr;
    return main.get();
  }
  Status build_tray(const TraySpec& spec) override {
    std::lock_guard lk(mu);
    if (fail_tray) return make_error("tray: no default window icon");
    tray = spec;
    tray_built = true;
    return {};
  }
  bool request_exit(int code) override {
    if (!exit_deliverable) return false;
    exit_code.store(code);
    exit_requests.fetch_add(1);
    return true;
  }
  bool invoke(std::function<void()> task) override {
    {
      std::lock_guard lk(mu);
      if (hold_tasks) {
        held_tasks.push_back(std::move(task));
        return true;
      }
    }
    task();
    return true;
  }
  bool on_main_thread() const override { return true; }
  // Runs the tasks held while `hold_tasks` was set, as the event loop would once it is free.
  void run_held_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lk(mu);
      tasks.swap(held_tasks);
    }
    for (auto& t : tasks) t();
  }

  // Delivers a window event as the event loop would; true when the default was prevented.
  bool deliver(WindowEventKind kind) { return handler ? handler(*main, kind) : false; }

  std::mutex mu;
  // Set: invoked tasks wait for run_held_tasks, as on a loop that is busy elsewhere.
  bool hold_tasks = false;
  std::vector<std::function<void()>> held_tasks;
  std::vector<WindowSpec> specs;
  std::unique_ptr<Window> main;
  WindowEventHandler handler;
  TraySpec tray;
  bool tray_built = false;
  bool fail_tray = false;
  bool exit_deliverable = true;
  std::atomic<int> exit_code{0};
  std::atomic<int> exit_requests{0};
};

}  // namespace quelbrin::platform::fake
