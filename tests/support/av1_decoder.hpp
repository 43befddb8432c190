#pragma once
// libaom's AV1 decoder, for tests that check what the agent's AV1 path sends really decodes.
#include <cstdint>
#include <utility>
#include <vector>

#include <aom/aom_decoder.h>
#include <aom/aomdx.h>

namespace quelbrin::testing {

class Av1Decoder {
 public:
  Av1Decoder() { ok_ = aom_codec_dec_init(&codec_, aom_codec_av1_dx(), nullptr, 0) == AOM_CODEC_OK; }
  ~Av1Decoder() { aom_codec_destroy(&codec_); }
  Av1Decoder(const Av1Decoder&) = delete;
  Av1Decoder& operator=(const Av1Decoder&) = delete;

  // True when `unit` (one temporal unit) decodes to a picture.
  bool decode(const std::vector<std::uint8_t>& unit) {
    img_ = nullptr;
    if (!ok_ || aom_codec_decode(&codec_, unit.data(), unit.size(), nullptr) != AOM_CODEC_OK) return false;
    aom_codec_iter_t it = nullptr;
    img_ = aom_codec_get_frame(&codec_, &it);
    return img_ != nullptr;
  }
  // The last decoded picture's size; 0 × 0 when the last unit gave none.
  std::pair<unsigned, unsigned> size() const { return img_ ? std::pair{img_->d_w, img_->d_h} : std::pair{0u, 0u}; }
  // The luma value at (x, y) of the last decoded picture, -1 when there is none.
  int luma_at(std::uint32_t x, std::uint32_t y) const {
    return img_ ? img_->planes[AOM_PLANE_Y][y * img_->stride[AOM_PLANE_Y] + x] : -1;
  }

 private:
  aom_codec_ctx_t codec_{};
  aom_image_t* img_ = nullptr;
  bool ok_ = false;
};

}  // namespace quelbrin::testing
