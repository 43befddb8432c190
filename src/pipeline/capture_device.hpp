#pragma once
// The screen side of the capture loop: one capturer for the screen being streamed, the
// cursor overlay and the scaling. The default device uses the capture module on the
// calling thread's screen; tests script grabs through a fake.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "capture/capturer.hpp"
#include "capture/scale.hpp"

namespace quelbrin::pipeline {

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  // Opens a capturer for the screen, then releases the one held before.
  virtual void open(std::size_t screen_index) = 0;
  virtual capture::GrabResult grab() = 0;
  // The screen's top-left corner on the virtual desktop; (0, 0) when it is not listed.
  virtual std::pair<std::int32_t, std::int32_t> origin(std::size_t screen_index) = 0;
  // Draws the current cursor into a new frame, or moves it in a repeat of the frame this
  // device drew last (which then shows the cursor where it is now).
  virtual void draw_cursor(capture::CapturedFrame& frame, std::int32_t origin_x, std::int32_t origin_y) = 0;
  virtual capture::CapturedFrame scale_to_stream(capture::CapturedFrame frame, capture::StreamSize target) = 0;
};

std::unique_ptr<CaptureDevice> make_screen_capture_device();

}  // namespace quelbrin::pipeline
