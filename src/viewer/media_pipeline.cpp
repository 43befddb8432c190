#include "viewer/media_pipeline.hpp"

namespace quelbrin::viewer {

void PipelineHandle::switch_screen(std::size_t screen_index, capture::StreamSize stream_size) {
  if (pipeline_) pipeline_->switch_screen(screen_index, stream_size);
}

void PipelineHandle::stop() {
  if (!pipeline_) return;
  pipeline::Pipeline running = std::move(*pipeline_);
  pipeline_.reset();
  pipeline::Pipeline::stop(std::move(running));
}

PipelineStarter system_pipeline_starter(std::function<pipeline::PipelineEnv()> env_factory) {
  return [env_factory = std::move(env_factory)](std::shared_ptr<VideoTrack> track, boost::asio::any_io_executor executor,
                                                pipeline::PipelineShared shared) -> std::unique_ptr<MediaPipeline> {
    pipeline::PipelineEnv env = env_factory ? env_factory() : pipeline::system_pipeline_env();
    return std::make_unique<PipelineHandle>(
        pipeline::Pipeline::start(std::move(track), std::move(executor), std::move(shared), std::move(env)));
  };
}

}  // namespace quelbrin::viewer
