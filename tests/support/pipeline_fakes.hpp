#pragma once
// Fakes for the media pipeline's loops: a clock whose sleeps pass at once, a recording
// video track, a scripted screen and a scripted host side.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "capture/frame.hpp"
#include "pipeline/capture_device.hpp"
#include "pipeline/host_link.hpp"
#include "pipeline/video_track.hpp"
#include "util/clock.hpp"

namespace quelbrin::testing {

// Time moves only by sleeping (or `advance`): a sleep returns at once and moves the clock
// by its length, so a loop's whole schedule runs in microseconds.
class StepClock final : public Clock {
 public:
  SteadyTime steady_now() const override {
    std::lock_guard lk(mu_);
    return SteadyTime{} + std::chrono::hours(1) + offset_;
  }
  SystemTime system_now() const override {
    std::lock_guard lk(mu_);
    return SystemTime(std::chrono::seconds(1'700'000'000)) +
           std::chrono::duration_cast<SystemTime::duration>(offset_);
  }
  boost::asio::awaitable<void> sleep(Duration d) override {
    advance(d);
    co_return;
  }
  void sleep_blocking(Duration d) override {
    std::lock_guard lk(mu_);
    if (d > Duration::zero()) offset_ += d;
    sleeps_.push_back(d);
  }
  void advance(Duration d) {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  std::vector<Duration> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lk(mu_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mu_;
  Duration offset_{};
  std::vector<Duration> sleeps_;
};

inline capture::CapturedFrame solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t value = 128) {
  capture::CapturedFrame f;
  f.width = w;
  f.height = h;
  f.data = capture::FrameBuffer::from_bytes(std::vector<std::uint8_t>(std::size_t{w} * h * 4, value));
  return f;
}

// Records every sample; a write fails only when told to.
class FakeTrack final : public pipeline::VideoTrack {
 public:
  explicit FakeTrack(encode::VideoCodec codec = encode::VideoCodec::H264) : codec_(codec) {}
  encode::VideoCodec codec() const override { return codec_; }
  // The codec a peer gives the track it adds; set before any sample is written.
  void set_codec(encode::VideoCodec codec) { codec_ = codec; }
  boost::asio::awaitable<Status> write_sample(const pipeline::EncodedSample& sample) override {
    std::lock_guard lk(mu_);
    samples_.push_back(sample);
    if (!results_.empty()) {
      Status st = std::move(results_.front());
      results_.pop_front();
      co_return st;
    }
    co_return Status::success();
  }
  void fail_next(std::string text) {
    std::lock_guard lk(mu_);
    results_.push_back(make_error(std::move(text)));
  }
  std::vector<pipeline::EncodedSample> samples() const {
    std::lock_guard lk(mu_);
    return samples_;
  }

 private:
  encode::VideoCodec codec_;
  mutable std::mutex mu_;
  std::vector<pipeline::EncodedSample> samples_;
  std::deque<Status> results_;
};

// Grabs come from a script; once it runs dry every grab is NoNewFrame.
class FakeDevice final : public pipeline::CaptureDevice {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::size_t> opens;
    std::deque<capture::GrabResult> grabs;
    std::function<capture::GrabResult()> after_script;  // optional
    int cursor_draws = 0;
    std::vector<capture::StreamSize> scale_targets;
    std::size_t grab_calls = 0;
  };
  explicit FakeDevice(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void open(std::size_t screen_index) override {
    std::lock_guard lk(log_->mu);
    log_->opens.push_back(screen_index);
  }
  capture::GrabResult grab() override {
    std::lock_guard lk(log_->mu);
    ++log_->grab_calls;
    if (log_->grabs.empty()) return log_->after_script ? log_->after_script() : capture::GrabResult::no_new_frame();
    auto r = std::move(log_->grabs.front());
    log_->grabs.pop_front();
    return r;
  }
  std::pair<std::int32_t, std::int32_t> origin(std::size_t) override { return {0, 0}; }
  void draw_cursor(capture::CapturedFrame&, std::int32_t, std::int32_t) override {
    std::lock_guard lk(log_->mu);
    ++log_->cursor_draws;
  }
  capture::CapturedFrame scale_to_stream(capture::CapturedFrame frame, capture::StreamSize target) override {
    {
      std::lock_guard lk(log_->mu);
      log_->scale_targets.push_back(target);
    }
    if (frame.width == target.width && frame.height == target.height) return frame;
    return solid_frame(target.width, target.height);
  }

 private:
  std::shared_ptr<Log> log_;
};

// A pipe that hands out a byte script, then waits (0 bytes per slice) or breaks.
class FakePipe final : public pipeline::CapturePipe {
 public:
  explicit FakePipe(std::vector<std::uint8_t> bytes, bool break_at_end = false)
      : bytes_(std::move(bytes)), break_at_end_(break_at_end) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> buf, std::chrono::milliseconds) override {
    ++reads;
    if (pos_ >= bytes_.size()) {
      if (break_at_end_) return make_error("pipe kapandı");
      return std::size_t{0};
    }
    const std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  std::size_t reads = 0;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool break_at_end_;
};

inline std::vector<std::uint8_t> pipe_frame_bytes(std::uint32_t w, std::uint32_t h, std::size_t payload) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : {w, h}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  out.resize(out.size() + payload, 7);
  return out;
}

class FakeHost final : public pipeline::HostLink {
 public:
  pipeline::DesktopState current_desktop_state() override {
    std::lock_guard lk(mu);
    ++polls;
    return state;
  }
  Status request_secure_worker() override {
    std::lock_guard lk(mu);
    ++requests;
    return request_result;
  }
  Result<std::unique_ptr<pipeline::CapturePipe>> open_capture_pipe() override {
    std::lock_guard lk(mu);
    ++pipe_opens;
    if (!pipe_factory) return make_error("No such file or directory");
    return pipe_factory();
  }

  std::mutex mu;
  pipeline::DesktopState state = pipeline::DesktopState::Active;
  Status request_result = make_error("servis pipe yok: No such file or directory");
  std::function<Result<std::unique_ptr<pipeline::CapturePipe>>()> pipe_factory;
  int polls = 0;
  int requests = 0;
  int pipe_opens = 0;
};

}  // namespace quelbrin::testing
