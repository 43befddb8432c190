#include "pipeline/capture_device.hpp"

#include <optional>

#include "capture/cursor.hpp"

namespace quelbrin::pipeline {

namespace {

class ScreenCaptureDevice final : public CaptureDevice {
 public:
  void open(std::size_t screen_index) override {
    capture::Capturer fresh = capture::open_capturer(screen_index);
    capturer_.reset();
    capturer_.emplace(std::move(fresh));
  }
  capture::GrabResult grab() override {
    if (!capturer_) return capture::GrabResult::failed("yakalama: capturer yok");
    return capture::grab_frame(*capturer_);
  }
  std::pair<std::int32_t, std::int32_t> origin(std::size_t screen_index) override {
    auto list = capture::display_enumerate();
    if (!list || screen_index >= list->size()) return {0, 0};
    return {(*list)[screen_index].x, (*list)[screen_index].y};
  }
  void draw_cursor(capture::CapturedFrame& frame, std::int32_t origin_x, std::int32_t origin_y) override {
    capture::redraw_cursor(platform::thread_screen(), frame, origin_x, origin_y, under_);
  }
  capture::CapturedFrame scale_to_stream(capture::CapturedFrame frame, capture::StreamSize target) override {
    return capture::scale_to_stream(std::move(frame), target);
  }

 private:
  std::optional<capture::Capturer> capturer_;
  // What the cursor of the last drawn frame covered: a repeat of that frame moves its
  // cursor without a copy of the whole frame, or shows it as it is when it did not move.
  capture::CursorUnder under_;
};

}  // namespace

std::unique_ptr<CaptureDevice> make_screen_capture_device() { return std::make_unique<ScreenCaptureDevice>(); }

}  // namespace quelbrin::pipeline
