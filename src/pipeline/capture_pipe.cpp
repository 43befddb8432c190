#include "pipeline/host_link.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quelbrin::pipeline {

namespace {

struct FrameDeadline {
  Clock& clock;
  Clock::SteadyTime until;
  Clock::Duration wait;
};

Status read_exact(CapturePipe& pipe, std::span<std::uint8_t> buf, const StopReceiver& stop, const FrameDeadline& by) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (stop.raised()) return make_error("pipeline durdu");
    const auto left = by.until - by.clock.steady_now();
    if (left <= Clock::Duration::zero()) return make_error(pipe_frame_timeout_text(by.wait));
    const auto slice = std::min<std::chrono::milliseconds>(
        kPipeReadSlice, std::chrono::ceil<std::chrono::milliseconds>(left));
    auto n = pipe.read_some(buf.subspan(got), slice);
    if (!n) return std::move(n).take_error();
    got += *n;
  }
  return Status::success();
}

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::string pipe_frame_timeout_text(Clock::Duration wait) {
  return fmt::format("{} ms içinde kare gelmedi",
                     std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
}

Result<capture::CapturedFrame> read_pipe_frame(CapturePipe& pipe, const StopReceiver& stop, Clock& clock,
                                               Clock::Duration wait) {
  const FrameDeadline by{clock, clock.steady_now() + wait, wait};
  std::uint8_t header[8];
  if (auto st = read_exact(pipe, header, stop, by); !st) return std::move(st).take_error();
  const std::uint32_t w = le32(header);
  const std::uint32_t h = le32(header + 4);
  if (w < 1 || w > kPipeMaxWidth || h < 1 || h > kPipeMaxHeight) {
    return make_error(fmt::format("geçersiz kare boyutu {}x{}", w, h));
  }
  if (std::uint64_t{w} * h > kPipeMaxPixels) return make_error("geçersiz BGRA uzunluğu");
  capture::CapturedFrame frame;
  frame.width = w;
  frame.height = h;
  // Every byte is overwritten before the frame is used; a short read drops it.
  frame.data = capture::FrameBuffer::uninitialized(std::size_t{w} * h * 4);
  if (auto st = read_exact(pipe, frame.data.mutable_bytes(), stop, by); !st) return std::move(st).take_error();
  // The worker draws the cursor and picks the size itself.
  frame.cursor_drawn = true;
  return frame;
}

}  // namespace quelbrin::pipeline
