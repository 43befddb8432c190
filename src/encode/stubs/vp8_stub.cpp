// Placeholder until the libwebp backend lands: every VP8 frame fails to encode (and is
// reported as such), it never pretends to produce one. Delete this file when vp8.cpp exists.
#include "encode/vp8.hpp"

namespace quelbrin::encode {

Result<EncodedBytes> vp8_encode(const Vp8Encoder&, std::uint32_t, std::uint32_t, std::span<const std::uint8_t>,
                                bool) {
  return make_error("VP8: encoder not available in this build");
}

}  // namespace quelbrin::encode
