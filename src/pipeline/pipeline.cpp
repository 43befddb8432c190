#include "pipeline/pipeline.hpp"

#include <atomic>
#include <functional>

#include <fmt/format.h>

#include "pipeline/capture_loop.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace quelbrin::pipeline {

namespace {
constexpr const char* kPipeline = log::target::kPipeline;

// The one report of a pipeline that ended by itself, whichever thread sees it first.
struct EndReport {
  std::function<void()> on_ended;
  std::atomic<bool> told{false};
  void operator()() {
    if (on_ended && !told.exchange(true)) on_ended();
  }
};
}

Pipeline::Pipeline(KeyframeRequest k, IndexCell s, std::shared_ptr<StreamSizeCell> z, StopSender tx, Clock* clock)
    : keyframe(std::move(k)),
      screen_index(std::move(s)),
      stream_size(std::move(z)),
      stop_sender_(std::move(tx)),
      clock_(clock) {}

Pipeline Pipeline::start(std::shared_ptr<VideoTrack> track, boost::asio::any_io_executor executor,
                         PipelineShared shared, PipelineEnv env) {
  auto queue = std::make_shared<FrameQueue>();
  auto [first_sender, first_receiver] = make_stop_signal();
  KeyframeRequest keyframe;
  Clock* clock = env.clock;

  CaptureInputs capture_in{shared.screen_index, queue,           first_receiver,
                           shared.auto_fps,     shared.notice,   shared.stream_size};
  Pipeline p(keyframe, shared.screen_index, shared.stream_size, first_sender, clock);

  auto report = std::make_shared<EndReport>();
  report->on_ended = shared.on_ended;
  auto device_factory = env.capture_device;
  auto host = env.host;
  auto capture = spawn_thread("pipeline-capture",
                              [in = std::move(capture_in), clock, device_factory, host, report]() mutable {
                                try {
                                  CaptureLoop loop(std::move(in), *clock, device_factory(), host);
                                  loop.run();
                                } catch (...) {
                                  // No frame comes any more: the viewer would keep a still
                                  // picture for the rest of the session.
                                  (*report)();
                                  throw;
                                }
                              });
  if (!capture) fatal(fmt::format("pipeline capture thread: {}", capture.error()));
  p.capture_thread_ = std::move(capture).value();

  EncodeInputs encode_in{std::move(executor), queue, first_receiver, first_sender, std::move(track), keyframe, std::move(shared)};
  auto ops = std::move(env.encoder_ops);
  auto encode =
      spawn_thread("pipeline-encode", [in = std::move(encode_in), clock, ops = std::move(ops), report]() mutable {
        StopSender raiser = in.stop_raiser;
        bool on_own = false;
        try {
          EncodeLoop loop(std::move(in), *clock, std::move(ops));
          loop.run();
          on_own = loop.ended_on_own();
        } catch (...) {
          // An encoder that cannot be created at all ends this thread; nobody watches the
          // stream any more, so the capture side stops with it.
          raiser.raise();
          (*report)();
          throw;
        }
        if (on_own) (*report)();
      });
  if (!encode) {
    p.stop_sender_.raise();
    fatal(fmt::format("pipeline encode thread: {}", encode.error()));
  }
  p.encode_thread_ = std::move(encode).value();
  return p;
}

void Pipeline::stop(Pipeline p) {
  p.stop_sender_.raise();
  log::info(kPipeline, "pipeline.stop: capture thread join bekleniyor");
  if (p.capture_thread_.joinable()) {
    if (p.capture_thread_.join()) {
      log::error(kPipeline, "pipeline.stop: capture thread PANIC ile bitti");
    } else {
      log::info(kPipeline, "pipeline.stop: capture thread bitti");
    }
  }
  log::info(kPipeline, "pipeline.stop: encode thread join bekleniyor");
  if (p.encode_thread_.joinable()) {
    if (p.encode_thread_.join()) {
      log::error(kPipeline, "pipeline.stop: encode thread PANIC ile bitti");
    } else {
      log::info(kPipeline, "pipeline.stop: encode thread bitti");
    }
  }
  p.clock_->sleep_blocking(std::chrono::milliseconds(200));
  log::info(kPipeline, "pipeline.stop: bitti");
}

void Pipeline::switch_screen(std::size_t index, capture::StreamSize size) {
  screen_index->exchange(index);
  stream_size->set(size);
  keyframe.request();
}

}  // namespace quelbrin::pipeline
