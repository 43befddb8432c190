#pragma once
#include <cstdint>
#include <vector>

namespace quelbrin::encode {

// One encoded frame as the backend produced it: an Annex-B access unit, a raw VP8 frame or
// AV1 data. It becomes the sample's shared buffer by a move, never by a copy.
using EncodedBytes = std::vector<std::uint8_t>;

}  // namespace quelbrin::encode
