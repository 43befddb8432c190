#include "pipeline/capture_loop.hpp"

#include <limits>

#include "settings/stream_prefs.hpp"
#include "util/log.hpp"

namespace quelbrin::pipeline {

namespace {

constexpr const char* kPipeline = log::target::kPipeline;
constexpr auto kSettle = std::chrono::milliseconds(50);
constexpr auto kFailureDelay = std::chrono::milliseconds(50);
constexpr auto kEmptyRetry = std::chrono::milliseconds(2);
constexpr auto kPollEvery = std::chrono::milliseconds(250);
constexpr auto kRequestEvery = std::chrono::seconds(2);
constexpr auto kCapturerRetryEvery = std::chrono::seconds(2);
// After a worker that took the pipe and sent no frame: asking again at once would freeze the
// video for another frame wait every few seconds, so the capturer carries it for longer.
constexpr auto kSilentWorkerBackoff = std::chrono::seconds(30);
constexpr std::uint64_t kStatsEvery = 90;

}  // namespace

CaptureLoop::CaptureLoop(CaptureInputs in, Clock& clock, std::unique_ptr<CaptureDevice> device,
                         std::shared_ptr<HostLink> host)
    : in_(std::move(in)),
      clock_(clock),
      device_(std::move(device)),
      host_(std::move(host)),
      worker_ask_(
          [host = host_, answered = service_answered_] {
            if (auto st = host->request_secure_worker(); st) {
              log::info(kPipeline, "start_server: OK");
            } else {
              log::warn(kPipeline, "start_server: {}", st.error());
            }
            answered->store(true, std::memory_order_release);
          },
          kPipeline) {
  screen_index_ = in_.screen_index->load(std::memory_order_relaxed);
  log::info(kPipeline, "pipeline capture: ekran {} (active=DXGI, secure=host)", screen_index_);
  const auto start = clock_.steady_now();
  last_poll_ = start - std::chrono::seconds(2);
  last_request_ = start - std::chrono::seconds(10);
  last_retry_ = start;
  clock_.sleep_blocking(kSettle);
  device_->open(screen_index_);
  deadline_ = clock_.steady_now();
  fps_ = current_fps();
}

std::uint32_t CaptureLoop::current_fps() const {
  return effective_fps(stream_settings.preferred_fps.get(), in_.auto_fps->load(std::memory_order_relaxed));
}

void CaptureLoop::notify(Json notice) const {
  if (in_.notice) (void)in_.notice->send(std::move(notice));
}

void CaptureLoop::close_pipe() { pipe_.reset(); }

void CaptureLoop::reopen_capturer() {
  clock_.sleep_blocking(kSettle);
  device_->open(screen_index_);
}

void CaptureLoop::run() {
  while (iteration()) {
  }
}

void CaptureLoop::count_secure_failure() {
  if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
  if (failures_ == kSecureAtFailures || failures_ % 150 == 0) notify(secure_capture_fail_notice());
}

bool CaptureLoop::retry_capturer(capture::CapturedFrame& out) {
  // Without this, a capturer that failed 30 times on an active desktop would stay on the
  // worker's pipe until the desktop changed state, even after the screen came back.
  if (!secure_by_failures_ || previous_state_ != DesktopState::Active) return false;
  const auto now = clock_.steady_now();
  if (now - last_retry_ < kCapturerRetryEvery) return false;
  last_retry_ = now;
  device_->open(screen_index_);
  auto r = device_->grab();
  if (r.kind != capture::GrabResult::Kind::Frame) return false;
  close_pipe();
  if (notified_on_) notify(capture_notice("secure_capture_off"));
  notified_on_ = false;
  secure_ = false;
  secure_by_failures_ = false;
  failures_ = 0;
  out = std::move(r.frame);
  return true;
}

CaptureLoop::Image CaptureLoop::without_worker(capture::CapturedFrame& out) {
  // The capturer itself failed its way here: it is tried again only by `retry_capturer`.
  if (secure_by_failures_) {
    count_secure_failure();
    return Image::None;
  }
  // On X11 the user's own capturer sees whatever is on the screen (a screen saver, a
  // locker's window): while no worker can be reached the video goes on from it.
  auto r = device_->grab();
  switch (r.kind) {
    case capture::GrabResult::Kind::Frame:
      failures_ = 0;
      out = std::move(r.frame);
      return Image::New;
    case capture::GrabResult::Kind::NoNewFrame:
    case capture::GrabResult::Kind::Discarded:
      // Entering secure mode dropped the last frame; on a still screen the capturer has
      // nothing new to give, and a reopened one starts with the whole image.
      if (!last_frame_ && !reopened_for_still_screen_) {
        device_->open(screen_index_);
        reopened_for_still_screen_ = true;
      }
      return Image::None;
    case capture::GrabResult::Kind::Failed:
      break;
  }
  log::debug(kPipeline, "yakalama (worker yok): {}", r.error);
  count_secure_failure();
  deadline_ = clock_.steady_now() + kFailureDelay;
  return Image::Retry;
}

CaptureLoop::Image CaptureLoop::secure_step(capture::CapturedFrame& out) {
  if (retry_capturer(out)) return Image::New;
  if (!pipe_) {
    const auto now = clock_.steady_now();
    const bool answered = service_answered_->exchange(false, std::memory_order_acquire);
    if (now < silent_backoff_until_) return without_worker(out);
    const bool ask_due = now - last_request_ >= kRequestEvery;
    const bool look_now = answered && awaiting_answer_;
    if (!ask_due && !look_now) return without_worker(out);
    awaiting_answer_ = false;
    if (ask_due) {
      last_request_ = now;
      // False while an exchange is still under way: that one covers this ask.
      (void)worker_ask_.ask();
    }
    auto opened = host_->open_capture_pipe();
    if (!opened) {
      log::debug(kPipeline, "QuelbrinCapture: {}", opened.error());
      awaiting_answer_ = ask_due;
      return without_worker(out);
    }
    log::info(kPipeline, "QuelbrinCapture bağlandı (secure)");
    pipe_ = std::move(opened).value();
  }
  auto frame = read_pipe_frame(*pipe_, in_.stop, clock_);
  if (!frame) {
    // A read cut short by the stop signal is the end of the loop, not a broken pipe.
    if (in_.stop.raised()) return Image::Stopped;
    log::warn(kPipeline, "secure pipe: {}", frame.error());
    close_pipe();
    notified_on_ = false;
    if (frame.error() == pipe_frame_timeout_text(kPipeFrameWait)) {
      silent_backoff_until_ = clock_.steady_now() + kSilentWorkerBackoff;
      // The desktop may have changed while the read waited: look at once.
      last_poll_ = clock_.steady_now() - kPollEvery;
      return without_worker(out);
    }
    return Image::None;
  }
  if (!notified_on_) {
    notify(capture_notice("secure_capture_on"));
    failures_ = 0;
  }
  notified_on_ = true;
  out = std::move(frame).value();
  return Image::Secure;
}

CaptureLoop::Image CaptureLoop::grab_step(capture::CapturedFrame& out) {
  auto r = device_->grab();
  switch (r.kind) {
    case capture::GrabResult::Kind::Frame:
      secure_ = false;
      failures_ = 0;
      out = std::move(r.frame);
      return Image::New;
    case capture::GrabResult::Kind::NoNewFrame:
    case capture::GrabResult::Kind::Discarded:
      return Image::None;
    case capture::GrabResult::Kind::Failed:
      break;
  }
  const std::uint32_t n = failures_ == std::numeric_limits<std::uint32_t>::max() ? failures_ : failures_ + 1;
  if (n >= kSecureAtFailures) {
    log::warn(kPipeline, "DXGI ardışık hata — secure moda düşülüyor: {}", r.error);
    secure_ = true;
    secure_by_failures_ = true;
    last_retry_ = clock_.steady_now();
  } else if (n == kReopenAtFailures[0] || n == kReopenAtFailures[1]) {
    log::warn(kPipeline, "DXGI hata — capturer yenileniyor: {}", r.error);
    reopen_capturer();
  }
  log::warn(kPipeline, "yakalama: {}", r.error);
  failures_ = n;
  deadline_ = clock_.steady_now() + kFailureDelay;
  return Image::Retry;
}

bool CaptureLoop::iteration() {
  // 1. stop
  if (in_.stop.raised()) return false;

  // 2. screen change
  const std::size_t wanted = in_.screen_index->load(std::memory_order_relaxed);
  if (wanted != screen_index_) {
    log::info(kPipeline, "yakalama ekran değişti: {} → {}", screen_index_, wanted);
    screen_index_ = wanted;
    last_frame_.reset();
    close_pipe();
    reopen_capturer();
    deadline_ = clock_.steady_now();
    failures_ = 0;
  }

  // 3. wait for the deadline
  if (const auto now = clock_.steady_now(); deadline_ > now) clock_.sleep_blocking(deadline_ - now);
  const auto iter_start = clock_.steady_now();

  // 4. frame rate
  const std::uint32_t fps = current_fps();
  if (fps != fps_) {
    fps_ = fps;
    deadline_ = iter_start;
  }
  const auto interval = std::chrono::microseconds(1'000'000 / fps);

  // 5. desktop state
  if (iter_start - last_poll_ >= kPollEvery) {
    last_poll_ = iter_start;
    const DesktopState state = host_->current_desktop_state();
    if (state != previous_state_) {
      log::info(kPipeline, "masaüstü durumu: {} → {}", desktop_state_name(previous_state_),
                desktop_state_name(state));
      notify(session_state_notice(desktop_state_name(state)));
      if (state != DesktopState::Active) {
        last_frame_.reset();
        reopened_for_still_screen_ = false;
        close_pipe();
        notified_on_ = false;
        previous_state_ = state;
        secure_ = true;
        secure_by_failures_ = false;
      } else if (secure_) {
        last_frame_.reset();
        close_pipe();
        notify(capture_notice("secure_capture_off"));
        reopen_capturer();
        previous_state_ = DesktopState::Active;
        notified_on_ = false;
        failures_ = 0;
        secure_ = false;
        secure_by_failures_ = false;
      } else {
        previous_state_ = DesktopState::Active;
      }
    }
  }

  // 6./7. an image from the worker or from the capturer
  capture::CapturedFrame frame;
  Image image = secure_ ? secure_step(frame) : grab_step(frame);
  if (image == Image::Stopped) return false;
  if (image == Image::Retry) return true;

  bool is_secure_frame = image == Image::Secure;
  if (image == Image::None) {
    // 8. no new image: repeat the last one
    ++metrics_.static_skipped;
    if (!last_frame_) {
      deadline_ = clock_.steady_now() + kEmptyRetry;
      return true;
    }
    frame = *last_frame_;
    // A repeat goes the way its original went: a raw capturer frame (kept when failures
    // turned the loop to the worker) still needs the cursor and the stream size.
    is_secure_frame = last_frame_secure_;
  } else {
    // 9. new image
    metrics_.cap.push(clock_.steady_now() - iter_start);
    last_frame_secure_ = is_secure_frame;
  }

  // 10. cursor and stream size (the worker's frames come finished)
  if (!is_secure_frame) {
    const auto [ox, oy] = device_->origin(screen_index_);
    // Drawn before the frame is kept: a kept frame shares its bytes, and drawing into shared
    // bytes would copy the whole frame. The repeat moves the cursor it shows (the device
    // knows what it covered), so the kept frame stands for the raw one.
    device_->draw_cursor(frame, ox, oy);
  }
  last_frame_ = frame;
  if (!is_secure_frame) {
    const capture::StreamSize target = in_.stream_size->get();
    const std::uint32_t raw_w = frame.width;
    const std::uint32_t raw_h = frame.height;
    const auto scale_start = clock_.steady_now();
    frame = device_->scale_to_stream(std::move(frame), target);
    metrics_.scale.push(clock_.steady_now() - scale_start);
    if (!resolution_logged_) {
      log::info(kPipeline, "yakalama çözünürlüğü: ham {}x{} → akış {}x{}", raw_w, raw_h, frame.width, frame.height);
      resolution_logged_ = true;
    }
  }

  frame.captured = iter_start;
  // 11. hand-off
  if (++frames_ % kStatsEvery == 0) {
    const double cap = p95_ms(metrics_.cap);
    const double scale = p95_ms(metrics_.scale);
    log::info(log::target::kPipelineMetrics,
              "capture p95(ms): cap={:.1f} scale={:.1f} toplam={:.1f} | kare={} düşürülen={} statik_atlanan={}", cap,
              scale, cap + scale, frames_, metrics_.dropped, metrics_.static_skipped);
    warn_over_frame_budget("capture", cap + scale);
  }
  metrics_.dropped += in_.queue->push_replacing(std::move(frame));

  // 12. pacing: keep the schedule, but never send a burst to catch up
  deadline_ += interval;
  if (const auto now = clock_.steady_now(); deadline_ + interval < now) deadline_ = now;

  // 13. stop
  return !in_.stop.raised();
}

}  // namespace quelbrin::pipeline
