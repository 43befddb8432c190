#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "pipeline/cells.hpp"
#include "pipeline/notice.hpp"

namespace quelbrin::pipeline {

// What a session hands to Pipeline::start.
struct PipelineShared {
  U32Cell auto_fps;        // written by the session's RTCP reader
  U32Cell target_bitrate;  // bits per second, written by the session
  IndexCell screen_index;  // a new cell per start
  std::shared_ptr<StreamSizeCell> stream_size;  // a new cell per start
  std::size_t log_period = 90;  // sent frames between two stage-timing lines; 0: never
  std::optional<NoticeSender> notice;
  // Called once, on the pipeline's own thread, when the pipeline ends by itself (a sample
  // write failed, the stream's codec no longer opens, a thread met a fatal error), never
  // after a stop; the video is then over, and the session must learn it.
  std::function<void()> on_ended;
};

}  // namespace quelbrin::pipeline
