#pragma once
// A scriptable screen for tests: monitors, a desktop picture given as a function of the
// position, a cursor, and duplicators that replay a script of outcomes.
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/screen.hpp"

namespace quelbrin::platform::fake {

class Screen;

// One scripted acquisition: an image (pixels from the desktop picture at the duplicated
// monitor, `length` 0 meaning width × height × 4) or an error.
struct AcquireStep {
  std::optional<DuplicationErrorKind> error;
  std::uint32_t width = 0;  // 0: the monitor's own size
  std::uint32_t height = 0;
  std::size_t length = 0;
  bool blank = false;  // an image of 0 × 0 pixels

  static AcquireStep image() { return {}; }
  static AcquireStep sized(std::uint32_t w, std::uint32_t h, std::size_t len) { return {std::nullopt, w, h, len}; }
  static AcquireStep empty() { return {std::nullopt, 0, 0, 0, true}; }
  static AcquireStep fail(DuplicationErrorKind k) { return {k, 0, 0, 0}; }
};

class Screen final : public platform::Screen {
 public:
  // Everything below may be changed by the test between calls, under `mu` when threads run.
  std::mutex mu;
  std::vector<Monitor> monitor_list{{0, 0, 64, 32, true}};
  std::optional<std::string> monitors_error;
  // BGRA of the virtual-desktop pixel (x, y), as 0xAARRGGBB.
  std::function<std::uint32_t(std::int32_t, std::int32_t)> pixel = [](std::int32_t x, std::int32_t y) {
    return 0xFF000000u | (static_cast<std::uint32_t>(x & 0xFF) << 16) | (static_cast<std::uint32_t>(y & 0xFF) << 8);
  };
  std::set<std::pair<std::int32_t, std::int32_t>> failing_grab_origins;
  std::optional<CursorImage> cursor_image;
  bool cursor_fails = false;
  std::optional<std::string> duplicator_error;    // open_duplicator fails with it
  int duplicate_failures = 0;                      // the next n duplicate_output calls fail
  std::deque<AcquireStep> acquire_script;          // empty: Timeout
  std::vector<std::string> events;                 // "open", "duplicate N", "release", "acquire"
  int monitors_calls = 0;
  int grab_calls = 0;

  Result<std::vector<Monitor>> monitors() override {
    std::lock_guard lock(mu);
    ++monitors_calls;
    if (monitors_error) return make_error(*monitors_error);
    return monitor_list;
  }

  Status grab_rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                   std::span<std::uint8_t> bgra) override {
    std::lock_guard lock(mu);
    ++grab_calls;
    if (failing_grab_origins.count({x, y})) return make_error("kopya başarısız");
    fill(x, y, w, h, bgra.data());
    return {};
  }

  Result<std::optional<CursorImage>> cursor() override {
    std::lock_guard lock(mu);
    if (cursor_fails) return make_error("imleç okunamadı");
    return cursor_image;
  }

  Result<std::unique_ptr<platform::Duplicator>> open_duplicator() override;

  void fill(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t* out) const {
    for (std::uint32_t r = 0; r < h; ++r)
      for (std::uint32_t c = 0; c < w; ++c) {
        const std::uint32_t p = pixel(x + static_cast<std::int32_t>(c), y + static_cast<std::int32_t>(r));
        std::memcpy(out + (std::size_t{r} * w + c) * 4, &p, 4);
      }
  }
};

class Duplicator final : public platform::Duplicator {
 public:
  explicit Duplicator(Screen& s) : s_(s) {}
  ~Duplicator() override {
    std::lock_guard lock(s_.mu);
    s_.events.push_back("close");
  }

  Status duplicate_output(std::size_t index) override {
    std::lock_guard lock(s_.mu);
    s_.events.push_back(fmt::format("duplicate {}", index));
    held_.reset();
    if (s_.duplicate_failures > 0) {
      --s_.duplicate_failures;
      return make_error("duplicate failed");
    }
    if (index >= s_.monitor_list.size()) return make_error(fmt::format("ekran {} yok", index));
    held_ = s_.monitor_list[index];
    return {};
  }
  void release_duplication() override {
    std::lock_guard lock(s_.mu);
    if (held_) s_.events.push_back("release");
    held_.reset();
  }
  bool has_duplication() const override { return held_.has_value(); }

  AcquireOutcome acquire_next_frame(std::chrono::milliseconds, const ImageAllocator& alloc) override {
    std::lock_guard lock(s_.mu);
    s_.events.push_back("acquire");
    if (!held_) return DuplicationError{DuplicationErrorKind::Fail, 0, "duplication yok"};
    if (s_.acquire_script.empty()) return DuplicationError{DuplicationErrorKind::Timeout, 0, {}};
    const AcquireStep step = s_.acquire_script.front();
    s_.acquire_script.pop_front();
    if (step.error) return DuplicationError{*step.error, 5, "scripted"};
    if (step.blank) return DuplicatedImage{0, 0, 0};
    const std::uint32_t w = step.width ? step.width : held_->width;
    const std::uint32_t h = step.height ? step.height : held_->height;
    const std::size_t len = step.length ? step.length : std::size_t{w} * h * 4;
    std::span<std::uint8_t> dst = alloc(len);
    if (len == std::size_t{w} * h * 4) s_.fill(held_->x, held_->y, w, h, dst.data());
    return DuplicatedImage{w, h, len};
  }

 private:
  Screen& s_;
  std::optional<Monitor> held_;
};

inline Result<std::unique_ptr<platform::Duplicator>> Screen::open_duplicator() {
  {
    std::lock_guard lock(mu);
    events.push_back("open");
    if (duplicator_error) return make_error(*duplicator_error);
  }
  return std::unique_ptr<platform::Duplicator>(new Duplicator(*this));
}

}  // namespace quelbrin::platform::fake
