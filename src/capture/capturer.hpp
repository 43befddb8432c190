#pragma once
// Screen capturers: one screen (a monitor, by its index in the display list) turned into
// BGRA frames. Duplication (MIT-SHM grab with change tracking) is preferred; a capturer
// that cannot duplicate falls back to plain copies of the screen rectangle ("GDI").
// Everything a grab can run into comes back as a GrabResult; the callers decide.
//
// A capturer is created, used and dropped on one thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/frame.hpp"
#include "platform/screen.hpp"
#include "util/result.hpp"

namespace quelbrin::capture {

struct GrabResult {
  enum class Kind {
    Frame,       // `frame` holds a new image (fourth byte 255)
    NoNewFrame,  // nothing new within the acquisition time-out, an empty image, or a restored duplication
    Discarded,   // the duplication delivered an image of the wrong length; it was dropped
    Failed,      // `error` holds the text
  };
  Kind kind = Kind::NoNewFrame;
  CapturedFrame frame;
  std::string error;

  static GrabResult with_frame(CapturedFrame f) { return {Kind::Frame, std::move(f), {}}; }
  static GrabResult no_new_frame() { return {Kind::NoNewFrame, {}, {}}; }
  static GrabResult discarded() { return {Kind::Discarded, {}, {}}; }
  static GrabResult failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
};

class DuplicationManager;

class Capturer {
 public:
  enum class Kind { Duplication, Gdi };

  Capturer(Capturer&&) noexcept;
  Capturer& operator=(Capturer&&) noexcept;
  ~Capturer();

  Kind kind() const { return manager_ ? Kind::Duplication : Kind::Gdi; }
  std::size_t screen_index() const { return screen_index_; }

 private:
  friend Capturer open_capturer(platform::Screen&, std::size_t);
  friend GrabResult grab_frame(Capturer&);
  Capturer(platform::Screen& screen, std::size_t index, std::unique_ptr<DuplicationManager> manager);

  platform::Screen* screen_;
  std::size_t screen_index_;
  std::unique_ptr<DuplicationManager> manager_;  // null: the GDI variant
};

// Never fails: a capturer that cannot duplicate is the GDI variant.
Capturer open_capturer(std::size_t screen_index);
Capturer open_capturer(platform::Screen& screen, std::size_t screen_index);

// May replace the duplication source inside a duplication capturer; never turns one
// variant into the other.
GrabResult grab_frame(Capturer& capturer);

// The display list (monitor rectangles in system order) of the calling thread's screen.
Result<std::vector<platform::Monitor>> display_enumerate();
Result<std::vector<platform::Monitor>> display_enumerate(platform::Screen& screen);

}  // namespace quelbrin::capture
