#include "encode/vp8_webp.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <libyuv/convert_from_argb.h>
#include <webp/encode.h>

namespace quelbrin::encode {

namespace {

constexpr const char* kNoVp8Chunk = "WebP içinde VP8 chunk yok";

std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct PictureGuard {
  WebPPicture* picture;
  ~PictureGuard() { WebPPictureFree(picture); }
};

struct WriterGuard {
  WebPMemoryWriter* writer;
  ~WriterGuard() { WebPMemoryWriterClear(writer); }
};

}  // namespace

Result<std::vector<std::uint8_t>> vp8_frame_from_webp(std::span<const std::uint8_t> webp) {
  const std::size_t len = webp.size();
  const std::uint8_t* d = webp.data();
  if (len < 20 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WEBP", 4) != 0) {
    return make_error(kNoVp8Chunk);
  }
  std::size_t header = 12;
  while (header + 8 <= len) {
    const std::uint32_t size = read_le32(d + header + 4);
    const std::size_t begin = header + 8;
    const std::size_t end = begin + std::min<std::size_t>(size, len - begin);
    if (std::memcmp(d + header, "VP8 ", 4) == 0 && end > begin) {
      return std::vector<std::uint8_t>(d + begin, d + end);
    }
    header = end + (size & 1u);
  }
  return make_error(kNoVp8Chunk);
}

Result<EncodedBytes> vp8_encode(const Vp8Encoder& encoder, std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> bgra, bool /*force_keyframe: every frame is one*/) {
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (width > static_cast<std::uint32_t>(WEBP_MAX_DIMENSION) ||
      height > static_cast<std::uint32_t>(WEBP_MAX_DIMENSION) || bgra.size() < pixels * 4) {
    return make_error(fmt::format("WebP: {}x{} kare kodlanamaz", width, height));
  }
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);

  // libyuv names formats by little-endian word order: its "ARGB" is our BGRA in memory
  // and its "ABGR" is RGBA, so this is the byte reorder 2, 1, 0, 3 in one vector pass.
  std::vector<std::uint8_t> rgba(pixels * 4);
  libyuv::ARGBToABGR(bgra.data(), w * 4, rgba.data(), w * 4, w, h);

  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.0f)) {
    return make_error("WebP: yapılandırma sürümü uyumsuz");
  }
  config.lossless = 0;
  config.alpha_compression = 1;
  config.quality = encoder.quality;

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return make_error("WebP: resim sürümü uyumsuz");
  PictureGuard picture_guard{&picture};
  picture.use_argb = 1;
  picture.width = w;
  picture.height = h;
  if (!WebPPictureImportRGBA(&picture, rgba.data(), w * 4)) {
    return make_error(fmt::format("WebP: resim alınamadı (hata {})", static_cast<int>(picture.error_code)));
  }
  rgba = {};  // libwebp holds its own copy now; give the frame's memory back before encoding
  if (!WebPValidateConfig(&config)) return make_error("WebP: yapılandırma geçersiz");

  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  WriterGuard writer_guard{&writer};
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) {
    return make_error(fmt::format("WebP: kodlama başarısız (hata {})", static_cast<int>(picture.error_code)));
  }
  WebPPictureFree(&picture);  // the picture's own copy is not needed for the walk; freeing twice is safe
  return vp8_frame_from_webp(std::span<const std::uint8_t>(writer.mem, writer.size));
}

}  // namespace quelbrin::encode
