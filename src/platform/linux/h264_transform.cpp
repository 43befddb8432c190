#include "platform/h264_transform.hpp"

#include "platform/linux/software_h264_transform.hpp"
#include "util/env.hpp"

namespace quelbrin::platform {

MediaFoundation& system_media_foundation() {
  // The switch is read once, so every encoder of the process comes from the same chain.
  // Never destroyed: encode threads may still open encoders while the process exits.
  static MediaFoundation* instance = make_linux_media_foundation(!env::flag("QUELBRIN_NO_H264_MFT")).release();
  return *instance;
}

}  // namespace quelbrin::platform
