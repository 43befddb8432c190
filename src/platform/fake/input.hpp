#pragma once
// A synthesiser that records every operation as a short text ("move 10 20", "down left",
// "key 0x0d down", "text a", "wheel_v -120") and fails the ones a test asks it to.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input.hpp"

namespace quelbrin::platform::fake {

struct InputLog {
  std::mutex mu;
  std::vector<std::string> ops;
  // Asked before each operation is recorded; false makes that operation fail.
  std::function<bool(const std::string&)> succeed;
  bool released = false;  // the synthesiser was destroyed

  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(ops, {});
  }
};

class InputSynth final : public platform::InputSynth {
 public:
  explicit InputSynth(std::shared_ptr<InputLog> log) : log_(std::move(log)) {}
  ~InputSynth() override {
    std::lock_guard lk(log_->mu);
    log_->released = true;
  }
  Status move_to(std::int32_t x, std::int32_t y) override { return record(fmt::format("move {} {}", x, y)); }
  Status button(MouseButton b, bool down) override {
    const char* name = b == MouseButton::Left ? "left" : b == MouseButton::Middle ? "middle" : "right";
    return record(fmt::format("{} {}", down ? "down" : "up", name));
  }
  Status wheel_vertical(std::int32_t delta) override { return record(fmt::format("wheel_v {}", delta)); }
  Status wheel_horizontal(std::int32_t delta) override { return record(fmt::format("wheel_h {}", delta)); }
  Status key(std::uint8_t virtual_key, bool down) override {
    return record(fmt::format("key {:#04x} {}", virtual_key, down ? "down" : "up"));
  }
  Status type_text(std::string_view utf8) override { return record(fmt::format("text {}", utf8)); }

 private:
  Status record(std::string op) {
    std::lock_guard lk(log_->mu);
    const bool ok = !log_->succeed || log_->succeed(op);
    log_->ops.push_back(std::move(op));
    if (!ok) return make_error("fake: injection refused");
    return {};
  }
  std::shared_ptr<InputLog> log_;
};

}  // namespace quelbrin::platform::fake
