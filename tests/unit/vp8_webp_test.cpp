#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <webp/decode.h>

#include "encode/vp8.hpp"
#include "encode/vp8_webp.hpp"

namespace quelbrin::encode {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_chunk(Bytes& out, const char* fourcc, const Bytes& payload, std::uint32_t claimed) {
  out.insert(out.end(), fourcc, fourcc + 4);
  put_le32(out, claimed);
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes riff(const Bytes& chunks) {
  Bytes out{'R', 'I', 'F', 'F'};
  put_le32(out, static_cast<std::uint32_t>(chunks.size() + 4));
  out.insert(out.end(), {'W', 'E', 'B', 'P'});
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

Bytes chunk(const char* fourcc, const Bytes& payload) {
  Bytes out;
  put_chunk(out, fourcc, payload, static_cast<std::uint32_t>(payload.size()));
  if (payload.size() % 2 == 1) out.push_back(0);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Vp8Quality, FollowsBitrateWithinBounds) {
  struct Case {
    std::uint32_t bitrate;
    float quality;
  };
  for (const Case& c : {Case{5'000'000, 68.75f}, Case{2'500'000, 46.875f}, Case{8'000'000, 95.0f},
                        Case{4'294'967'295u, 95.0f}, Case{0, 25.0f}}) {
    EXPECT_FLOAT_EQ(vp8_quality_for(c.bitrate), c.quality) << c.bitrate;
  }
}

TEST(Vp8ChunkWalk, FindsFirstNonEmptyVp8Chunk) {
  const Bytes frame{1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    Bytes file;
    Bytes want;
  };
  Bytes truncated = riff(cat({}));
  put_chunk(truncated, "VP8 ", {9, 8, 7}, 1000);  // claims more than the file holds
  const std::vector<Case> cases = {
      {"simple", riff(chunk("VP8 ", frame)), frame},
      {"after VP8X and odd-sized ALPH",
       riff(cat({chunk("VP8X", Bytes(10, 0)), chunk("ALPH", {1, 2, 3}), chunk("VP8 ", frame)})), frame},
      {"empty VP8 chunk skipped", riff(cat({chunk("VP8 ", {}), chunk("VP8 ", frame)})), frame},
      {"size past end of file", truncated, Bytes{9, 8, 7}},
  };
  for (const Case& c : cases) {
    auto got = vp8_frame_from_webp(c.file);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Vp8ChunkWalk, RejectsFilesWithoutVp8Frame) {
  Bytes no_riff = riff(chunk("VP8 ", {1, 2, 3, 4}));
  no_riff[0] = 'X';
  Bytes no_webp = riff(chunk("VP8 ", {1, 2, 3, 4}));
  no_webp[11] = 'X';
  Bytes short_file = riff(chunk("VP8 ", {}));  // 20 bytes, empty payload
  Bytes too_short(short_file.begin(), short_file.begin() + 19);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"no RIFF", no_riff},
      {"no WEBP", no_webp},
      {"shorter than 20 bytes", too_short},
      {"only an empty VP8 chunk", short_file},
      {"lossless only", riff(chunk("VP8L", {1, 2, 3, 4}))},
      {"header cut short", cat({riff(chunk("ALPH", {1, 2})), Bytes{'V', 'P', '8', ' ', 4}})},
      {"empty", {}},
  };
  for (const auto& [name, file] : cases) {
    auto got = vp8_frame_from_webp(file);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error(), "WebP içinde VP8 chunk yok") << name;
  }
}

TEST(Vp8Encode, OutputIsDecodableKeyFrameOfTheFrame) {
  constexpr std::uint32_t kW = 64, kH = 48;
  // Left half pure blue, right half pure red, in BGRA: a wrong channel order shows at once.
  Bytes bgra(kW * kH * 4);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = &bgra[(y * kW + x) * 4];
      const bool left = x < kW / 2;
      p[0] = left ? 255 : 0;
      p[1] = 0;
      p[2] = left ? 0 : 255;
      p[3] = 255;
    }
  }
  {
    auto out = vp8_encode(Vp8Encoder{vp8_quality_for(5'000'000)}, kW, kH, bgra, false);
    ASSERT_TRUE(out.ok()) << out.error();
    const Bytes& f = *out;
    ASSERT_GE(f.size(), 10u);
    EXPECT_EQ(f[0] & 1, 0) << "key frame bit";
    EXPECT_EQ(f[3], 0x9D);
    EXPECT_EQ(f[4], 0x01);
    EXPECT_EQ(f[5], 0x2A);
    EXPECT_EQ((f[6] | (f[7] << 8)) & 0x3FFF, static_cast<int>(kW));
    EXPECT_EQ((f[8] | (f[9] << 8)) & 0x3FFF, static_cast<int>(kH));

    Bytes file = riff(chunk("VP8 ", f));
    int w = 0, h = 0;
    std::uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &w, &h);
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(w, static_cast<int>(kW));
    EXPECT_EQ(h, static_cast<int>(kH));
    const std::uint8_t* left = rgba + (10 * kW + 5) * 4;
    const std::uint8_t* right = rgba + (10 * kW + kW - 6) * 4;
    EXPECT_GT(left[2], 200);  // blue stays blue
    EXPECT_LT(left[0], 60);
    EXPECT_GT(right[0], 200);  // red stays red
    EXPECT_LT(right[2], 60);
    WebPFree(rgba);
  }
}

TEST(Vp8Encode, UsesOnlyTheFramesBytesAndIgnoresKeyframeFlag) {
  // A longer buffer encodes the same as the exact one, and a keyframe request changes
  // nothing: every frame is already a key frame.
  constexpr std::uint32_t kW = 16, kH = 16;
  Bytes exact(kW * kH * 4, 0x80);
  Bytes longer = exact;
  longer.resize(longer.size() + 64, 0xFF);
  auto a = vp8_encode(Vp8Encoder{46.875f}, kW, kH, exact, false);
  auto b = vp8_encode(Vp8Encoder{46.875f}, kW, kH, longer, true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace quelbrin::encode
