#include "platform/h264_transform.hpp"

namespace quelbrin::platform {

namespace {

// X11 desktops have no transform framework: nothing to enumerate, no class to create.
class NoMediaFoundation final : public MediaFoundation {
 public:
  HResult startup() override { return hr_ok(); }
  HResult enum_hardware_h264_encoders(std::vector<std::unique_ptr<TransformActivation>>& found) override {
    found.clear();
    return hr_ok();
  }
  HResult create_software_h264_encoder(std::unique_ptr<H264Transform>& transform) override {
    transform.reset();
    return HResult{hr::kClassNotRegistered, "Class not registered"};
  }
};

}  // namespace

MediaFoundation& system_media_foundation() {
  static NoMediaFoundation instance;
  return instance;
}

}  // namespace quelbrin::platform
