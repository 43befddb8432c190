#pragma once
// The media pipeline of one viewer session: a capture thread and an encode thread joined
// by a one-frame queue, steered through a few shared cells while they run.
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "pipeline/capture_device.hpp"
#include "pipeline/cells.hpp"
#include "pipeline/encode_loop.hpp"
#include "pipeline/host_link.hpp"
#include "pipeline/pipeline_shared.hpp"
#include "pipeline/stop_signal.hpp"
#include "pipeline/video_track.hpp"
#include "util/clock.hpp"
#include "util/thread.hpp"

namespace quelbrin::pipeline {

// Where the threads get their time, their screen and their host side from.
struct PipelineEnv {
  Clock* clock = &real_clock();
  std::function<std::unique_ptr<CaptureDevice>()> capture_device;
  std::shared_ptr<HostLink> host;
  EncoderOps encoder_ops;
};

// The screen of the calling thread's desktop, the system's host link, the real encoders.
PipelineEnv system_pipeline_env();

class Pipeline {
 public:
  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) noexcept = default;
  // Dropping a pipeline without stop() leaves its threads running (detached): the owner
  // stops it first.
  ~Pipeline() = default;

  // Starts both threads and returns at once. A thread the system refuses is a fatal error
  // for the caller.
  static Pipeline start(std::shared_ptr<VideoTrack> track, boost::asio::any_io_executor executor,
                        PipelineShared shared, PipelineEnv env);
  // Raises the stop signal, joins the capture thread, then the encode thread, and waits
  // 200 ms. Blocks: run it on the blocking pool.
  static void stop(Pipeline pipeline);

  // A screen switch of the running pipeline: new screen and stream size, and a keyframe.
  void switch_screen(std::size_t screen_index, capture::StreamSize stream_size);

  KeyframeRequest keyframe;
  IndexCell screen_index;
  std::shared_ptr<StreamSizeCell> stream_size;

 private:
  Pipeline(KeyframeRequest k, IndexCell s, std::shared_ptr<StreamSizeCell> z, StopSender tx, Clock* clock);

  StopSender stop_sender_;
  Thread capture_thread_;
  Thread encode_thread_;
  Clock* clock_;
};

}  // namespace quelbrin::pipeline
