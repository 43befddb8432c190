#pragma once
// The session's media pipeline seam implemented by the agent's own capture and encode
// pipeline.
#include <functional>
#include <memory>
#include <optional>

#include "pipeline/pipeline.hpp"
#include "viewer/viewer_services.hpp"

namespace quelbrin::viewer {

// A started pipeline::Pipeline behind the session's face. Dropping it unstopped stops it
// on the dropping thread, so no capture or encode thread outlives its session.
class PipelineHandle final : public MediaPipeline {
 public:
  explicit PipelineHandle(pipeline::Pipeline running) : keyframe_(running.keyframe), pipeline_(std::move(running)) {}
  ~PipelineHandle() override { stop(); }
  PipelineHandle(const PipelineHandle&) = delete;
  PipelineHandle& operator=(const PipelineHandle&) = delete;

  pipeline::KeyframeRequest keyframe_request() const override { return keyframe_; }
  void switch_screen(std::size_t screen_index, capture::StreamSize stream_size) override;
  void stop() override;

 private:
  pipeline::KeyframeRequest keyframe_;
  std::optional<pipeline::Pipeline> pipeline_;
};

// Starts pipelines with `env_factory()` (the system's screen, host link and encoders when
// empty).
PipelineStarter system_pipeline_starter(std::function<pipeline::PipelineEnv()> env_factory = {});

}  // namespace quelbrin::viewer
