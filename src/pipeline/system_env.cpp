#include "pipeline/pipeline.hpp"

namespace quelbrin::pipeline {

PipelineEnv system_pipeline_env() {
  PipelineEnv env;
  env.clock = &real_clock();
  env.capture_device = [] { return make_screen_capture_device(); };
  env.host = make_system_host_link();
  return env;
}

}  // namespace quelbrin::pipeline
