#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "encode/encoder.hpp"
#include "encode/mf.hpp"
#include "encode/yuv709.hpp"
#include "platform/linux/h264_output_budget.hpp"
#include "platform/linux/software_h264_transform.hpp"
#include "support/h264_units.hpp"
#include "support/scratch.hpp"

namespace quelbrin::encode {
namespace {

using platform::CodecProperty;
using platform::VideoMediaType;
using platform::VideoSubtype;
using Bytes = std::vector<std::uint8_t>;
namespace hr = platform::hr;

VideoMediaType output_type(std::uint32_t w, std::uint32_t h) {
  VideoMediaType t;
  t.subtype = VideoSubtype::H264;
  t.frame_size = (std::uint64_t{w} << 32) | h;
  t.frame_rate = (60ull << 32) | 1;
  t.avg_bitrate = 5'000'000;
  t.interlace_mode = 2;
  t.mpeg2_profile = 77;
  return t;
}

VideoMediaType input_type(const VideoMediaType& out) {
  VideoMediaType t;
  t.subtype = VideoSubtype::NV12;
  t.frame_size = out.frame_size;
  t.frame_rate = out.frame_rate;
  return t;
}

// A picture with edges, gradients and flat areas; `shift` moves it sideways.
Bytes picture(std::uint32_t w, std::uint32_t h, std::uint32_t shift = 0) {
  Bytes out(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * w + x) * 4];
      const std::uint32_t sx = x + shift;
      const bool box = (sx / 40 + y / 40) % 2 == 0;
      p[0] = static_cast<std::uint8_t>(box ? 40 : (sx * 255) / (w + shift));
      p[1] = static_cast<std::uint8_t>((y * 255) / h);
      p[2] = static_cast<std::uint8_t>(box ? 220 : 90);
      p[3] = 255;
    }
  }
  return out;
}

// NAL unit types of an Annex-B stream, in order; empty when it is not one.
using testing::has;
using testing::nal_types;

// A skipped picture of the transform's own: one slice that nothing refers to (nal_ref_idc 0),
// and a few bytes.
bool is_still(const EncodedBytes& unit) {
  const std::vector<int> types = nal_types(unit);
  return unit.size() < 64 && !types.empty() && types.back() == 1 && std::count(types.begin(), types.end(), 1) == 1;
}

struct Opened {
  ManualClock clock;
  MfEncoderPtr encoder;
};

std::unique_ptr<Opened> open_software(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate = 5'000'000,
                                      unsigned threads = 2) {
  auto o = std::make_unique<Opened>();
  auto e = mf_set_media_types(platform::make_software_h264_transform(threads, o->clock), false, o->clock, w, h, 60, bitrate);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error());
  if (e.ok()) o->encoder = std::move(*e);
  return o;
}

// Decodes one Annex-B stream with GStreamer's H.264 decoder; the planes of the last
// picture, as I420 without row padding.
std::optional<Bytes> decode_last(const std::vector<EncodedBytes>& units, std::uint32_t w, std::uint32_t h) {
  gst_init(nullptr, nullptr);
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(
      "appsrc name=src caps=video/x-h264,stream-format=byte-stream,alignment=au format=time ! h264parse ! "
      "openh264dec ! videoconvert ! video/x-raw,format=I420 ! appsink name=sink sync=false",
      &err);
  if (!pipe) {
    ADD_FAILURE() << "decoder pipeline: " << (err ? err->message : "?");
    if (err) g_error_free(err);
    return std::nullopt;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipe), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstClockTime pts = 0;
  for (const EncodedBytes& u : units) {
    GstBuffer* b = gst_buffer_new_memdup(u.data(), u.size());
    GST_BUFFER_PTS(b) = pts;
    pts += GST_SECOND / 60;
    gst_app_src_push_buffer(GST_APP_SRC(src), b);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::optional<Bytes> last;
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    GstBuffer* b = gst_sample_get_buffer(s);
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(s));
    GstVideoFrame frame;
    if (gst_video_frame_map(&frame, &info, b, GST_MAP_READ)) {
      Bytes planes;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t pw = c == 0 ? w : w / 2, ph = c == 0 ? h : h / 2;
        const auto* data = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_COMP_DATA(&frame, c));
        const int stride = GST_VIDEO_FRAME_COMP_STRIDE(&frame, c);
        for (std::uint32_t y = 0; y < ph; ++y) planes.insert(planes.end(), data + y * stride, data + y * stride + pw);
      }
      gst_video_frame_unmap(&frame);
      last = std::move(planes);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return last;
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// FFmpeg's H.264 decoder, the one browsers decode WebRTC video with, on one thread so that
// nothing but the stream itself can hold a picture back.
class AvDecoder {
 public:
  AvDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ok_ = codec && avcodec_open2(ctx_, codec, nullptr) == 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~AvDecoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  AvDecoder(const AvDecoder&) = delete;
  AvDecoder& operator=(const AvDecoder&) = delete;

  // Decodes one access unit; the picture that comes out for it without draining (I420,
  // no row padding), or nothing.
  std::optional<Bytes> decode(const EncodedBytes& unit) {
    if (!ok_) return std::nullopt;
    packet_->data = const_cast<std::uint8_t*>(unit.data());
    packet_->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(ctx_, packet_) != 0) return std::nullopt;
    if (avcodec_receive_frame(ctx_, frame_) != 0) return std::nullopt;
    Bytes planes;
    for (int c = 0; c < 3; ++c) {
      const int pw = c == 0 ? frame_->width : frame_->width / 2, ph = c == 0 ? frame_->height : frame_->height / 2;
      for (int y = 0; y < ph; ++y) {
        const std::uint8_t* row = frame_->data[c] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[c];
        planes.insert(planes.end(), row, row + pw);
      }
    }
    av_frame_unref(frame_);
    return planes;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

Bytes i420_of(const Bytes& bgra, std::uint32_t w, std::uint32_t h) {
  Bytes out(std::size_t{w} * h * 3 / 2);
  std::span<std::uint8_t> planes(out);
  const std::size_t luma = std::size_t{w} * h;
  EXPECT_TRUE(bgra_to_i420_bt709(bgra, w, h, kBt709Q7,
                                 {planes.first(luma), w, planes.subspan(luma, luma / 4),
                                  planes.subspan(luma + luma / 4), w / 2})
                  .ok());
  return out;
}

TEST(SoftwareH264Transform, AcceptsTheTypesItCanEncodeAndRefusesTheRest) {
  struct Case {
    const char* name;
    VideoMediaType type;
    std::uint32_t code;
  };
  auto with = [](auto f) {
    VideoMediaType t = output_type(1920, 1080);
    f(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"1080p main", output_type(1920, 1080), 0},
      {"4K", output_type(3840, 2160), 0},
      {"4K upright", output_type(2160, 3840), 0},
      {"probe size", output_type(64, 64), 0},
      {"baseline", with([](auto& t) { t.mpeg2_profile = 66; }), 0},
      {"high", with([](auto& t) { t.mpeg2_profile = 100; }), 0},
      {"no profile, no bitrate on the type", with([](auto& t) { t.mpeg2_profile.reset(), t.avg_bitrate.reset(); }), 0},
      {"NV12 as output", with([](auto& t) { t.subtype = VideoSubtype::NV12; }), hr::kInvalidMediaType},
      {"odd width", output_type(1921, 1080), hr::kInvalidMediaType},
      {"wider than 4K", output_type(4096, 2160), hr::kInvalidMediaType},
      {"2162 square", output_type(2162, 2162), hr::kInvalidMediaType},
      {"no size", output_type(0, 0), hr::kInvalidMediaType},
      {"below one macroblock", output_type(8, 8), hr::kInvalidMediaType},
      {"no frame rate", with([](auto& t) { t.frame_rate = 0; }), hr::kInvalidMediaType},
      {"interlaced", with([](auto& t) { t.interlace_mode = 3; }), hr::kInvalidMediaType},
      {"extended profile", with([](auto& t) { t.mpeg2_profile = 88; }), hr::kInvalidMediaType},
  };
  for (const Case& c : cases) {
    auto t = platform::make_software_h264_transform(1);
    EXPECT_EQ(t->set_output_type(c.type).code, c.code) << c.name;
  }

  auto t = platform::make_software_h264_transform(1);
  const VideoMediaType out = output_type(1280, 720);
  EXPECT_EQ(t->set_input_type(input_type(out)).code, hr::kTypeNotSet) << "the output type comes first";
  ASSERT_FALSE(t->set_output_type(out).failed());
  VideoMediaType other_size = input_type(output_type(1280, 722));
  VideoMediaType other_rate = input_type(out);
  other_rate.frame_rate = (30ull << 32) | 1;
  VideoMediaType h264_in = input_type(out);
  h264_in.subtype = VideoSubtype::H264;
  for (const VideoMediaType& bad : {other_size, other_rate, h264_in}) {
    EXPECT_EQ(t->set_input_type(bad).code, hr::kInvalidMediaType);
  }
  platform::OutputStreamInfo info;
  EXPECT_EQ(t->get_output_stream_info(info).code, hr::kTypeNotSet);
  EXPECT_EQ(t->process_message(platform::TransformMessage::BeginStreaming).code, hr::kTypeNotSet);
  ASSERT_FALSE(t->set_input_type(input_type(out)).failed());
  ASSERT_FALSE(t->get_output_stream_info(info).failed());
  EXPECT_EQ(info.flags & platform::kOutputProvidesSamples, platform::kOutputProvidesSamples);

  std::uint32_t value = 0;
  EXPECT_TRUE(t->get_attribute(platform::TransformAttribute::Async, value).failed()) << "a synchronous transform";
  EXPECT_EQ(t->event_generator(), nullptr);
  EXPECT_FALSE(t->set_attribute(platform::TransformAttribute::LowLatency, 1).failed());
  std::optional<platform::MediaSample> none;
  EXPECT_EQ(t->process_output(none).code, hr::kNeedMoreInput);
  EXPECT_EQ(t->process_input(platform::MediaSample{}).code, hr::kTypeNotSet) << "nothing before streaming";
}

TEST(SoftwareH264Transform, CodecPropertiesItHonoursAndWhatStaysFixedWhileStreaming) {
  auto t = platform::make_software_h264_transform(1);
  auto api = t->codec_api();
  ASSERT_NE(api, nullptr);
  struct Case {
    CodecProperty property;
    std::uint32_t value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {CodecProperty::RateControlMode, 4, true},      {CodecProperty::RateControlMode, 0, true},
      {CodecProperty::RateControlMode, 3, false},     {CodecProperty::MeanBitRate, 3'000'000, true},
      {CodecProperty::MeanBitRate, 0, false},         {CodecProperty::MaxBitRate, 6'000'000, true},
      {CodecProperty::LowLatency, 1, true},           {CodecProperty::RealTime, 1, true},
      {CodecProperty::DefaultBPictureCount, 0, true}, {CodecProperty::DefaultBPictureCount, 2, false},
      {CodecProperty::MaxNumRefFrame, 1, true},       {CodecProperty::MaxNumRefFrame, 0, false},
      {CodecProperty::MaxNumRefFrame, 17, false},     {CodecProperty::QualityVsSpeed, 40, true},
      {CodecProperty::QualityVsSpeed, 101, false},    {CodecProperty::ForceKeyFrame, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!api->set_value(c.property, c.value).failed(), c.accepted)
        << static_cast<int>(c.property) << " = " << c.value;
  }

  const VideoMediaType out = output_type(320, 240);
  ASSERT_FALSE(t->set_output_type(out).failed());
  ASSERT_FALSE(t->set_input_type(input_type(out)).failed());
  ASSERT_FALSE(t->process_message(platform::TransformMessage::BeginStreaming).failed());
  EXPECT_EQ(api->set_value(CodecProperty::MaxNumRefFrame, 2).code, hr::kInvalidRequest);
  EXPECT_EQ(api->set_value(CodecProperty::QualityVsSpeed, 90).code, hr::kInvalidRequest);
  EXPECT_EQ(t->set_output_type(out).code, hr::kInvalidRequest);
  EXPECT_FALSE(api->set_value(CodecProperty::MeanBitRate, 2'500'000).failed());
  EXPECT_FALSE(api->set_value(CodecProperty::MaxBitRate, 5'000'000).failed());
  EXPECT_FALSE(api->set_value(CodecProperty::MeanBitRate, 8'000'000).failed()) << "above the maximum, which follows";
  EXPECT_FALSE(api->set_value(CodecProperty::ForceKeyFrame, 1).failed());
}

TEST(SoftwareH264Transform, EncodesAnnexBAndRetargetsWithoutAnIdrButForcesOneOnRequest) {
  const std::uint32_t w = 320, h = 240;
  auto o = open_software(w, h);
  ASSERT_TRUE(o->encoder);
  std::vector<EncodedBytes> units;
  auto encode = [&](std::uint32_t n, bool key) {
    const Bytes frame = picture(w, h, n * 4);
    auto out = mf_encode(*o->encoder, w, h, frame, key);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? *out : EncodedBytes{};
  };

  units.push_back(encode(0, true));
  const std::vector<int> first = nal_types(units.back());
  ASSERT_GE(units.back().size(), 4u);
  EXPECT_EQ(Bytes(units.back().begin(), units.back().begin() + 4), (Bytes{0, 0, 0, 1})) << "Annex-B from the start";
  EXPECT_TRUE(has(first, 7) && has(first, 8) && has(first, 5)) << "parameter sets and an IDR first";

  for (std::uint32_t n = 1; n < 5; ++n) units.push_back(encode(n, false));
  ASSERT_TRUE(mf_set_bitrate(*o->encoder, 2'500'000).ok());
  for (std::uint32_t n = 5; n < 10; ++n) {
    units.push_back(encode(n, false));
    const std::vector<int> types = nal_types(units.back());
    EXPECT_FALSE(has(types, 5) || has(types, 7)) << "frame " << n << " after the bitrate change";
  }
  units.push_back(encode(10, true));
  const std::vector<int> forced = nal_types(units.back());
  EXPECT_TRUE(has(forced, 5) && has(forced, 7)) << "the forced keyframe is an IDR with its parameter sets";
  units.push_back(encode(11, false));
  EXPECT_FALSE(has(nal_types(units.back()), 5)) << "the request is used up";

  auto decoded = decode_last(units, w, h);
  ASSERT_TRUE(decoded.has_value()) << "the stream decodes";
}

TEST(SoftwareH264Transform, FrameThroughEncodeFrameDecodesCloseToItsInput) {
  testing::LogCapture logs;
  const std::uint32_t w = 640, h = 360;
  VideoEncoder enc = open_encoder(VideoCodec::H264, w, h, 60, 5'000'000);
  ASSERT_TRUE(std::holds_alternative<MfEncoderPtr>(enc.backend)) << "the chain ends at the software transform";
  EXPECT_NE(logs.take().find("INFO  quelbrin_agent_lib::encode::mf] encode: yazılım H.264 MFT (640x360, 5000 kbps)\n"),
            std::string::npos);

  std::vector<EncodedBytes> units;
  Bytes frame;
  for (std::uint32_t n = 0; n < 6; ++n) {
    frame = picture(w, h, n * 2);
    auto out = encode_frame(enc, w, h, frame, n == 0);
    ASSERT_TRUE(out.ok()) << out.error();
    if (!out->empty()) units.push_back(std::move(*out));
  }
  auto decoded = decode_last(units, w, h);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), std::size_t{w} * h * 3 / 2);

  // What the transform was given: the BT.709 planes of the last frame.
  const Bytes want = i420_of(frame, w, h);
  const std::size_t luma = std::size_t{w} * h;
  EXPECT_GT(psnr(want.data(), decoded->data(), luma), 38.0) << "luma";
  EXPECT_GT(psnr(want.data() + luma, decoded->data() + luma, luma / 2), 38.0) << "chroma";
}

// A still screen: once the encoder has refined the unchanged picture, its repeats go out as
// skipped pictures of a few bytes. Through Main (CABAC: the repeats bring a CAVLC parameter
// set of their own) and Baseline (CAVLC: they use the encoder's), with a forced keyframe
// amid the repeats, two decoders show every picture as it comes, each repeat identical to
// the picture before it, and the encoder's pictures after repeats as close to their input.
TEST(SoftwareH264Transform, RepeatsOfASettledPictureAreSkippedPicturesThatDecodeAsTheirReference) {
  const std::uint32_t w = 320, h = 192;
  const std::size_t luma = std::size_t{w} * h;
  for (const std::uint32_t profile : {77u, 66u}) {
    SCOPED_TRACE(profile);
    std::unique_ptr<Opened> opened;
    std::unique_ptr<platform::H264Transform> transform;
    std::function<EncodedBytes(const Bytes&, bool, bool)> encode;
    if (profile == 77) {
      // The encoder's own path: a repeat is the same pixels handed over again.
      opened = open_software(w, h);
      ASSERT_TRUE(opened->encoder);
      encode = [&](const Bytes& bgra, bool repeat, bool key) {
        auto out = mf_encode(*opened->encoder, w, h, bgra, key, repeat);
        EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
        return out.ok() ? *out : EncodedBytes{};
      };
    } else {
      transform = platform::make_software_h264_transform(2);
      VideoMediaType out = output_type(w, h);
      out.mpeg2_profile = profile;
      ASSERT_FALSE(transform->set_output_type(out).failed());
      ASSERT_FALSE(transform->set_input_type(input_type(out)).failed());
      ASSERT_FALSE(transform->process_message(platform::TransformMessage::BeginStreaming).failed());
      encode = [&](const Bytes& bgra, bool repeat, bool key) {
        if (key) {
          EXPECT_FALSE(transform->codec_api()->set_value(CodecProperty::ForceKeyFrame, 1).failed());
        }
        platform::MediaSample sample;
        platform::MediaBuffer& b = sample.buffers.emplace_back();
        b.bytes.resize(luma * 3 / 2);
        b.current_length = b.bytes.size();
        std::span<std::uint8_t> nv12(b.bytes);
        EXPECT_TRUE(bgra_to_nv12_bt709(bgra, w, h, kBt709Q7, {nv12.first(luma), w, nv12.subspan(luma), w}).ok());
        sample.repeats_previous = repeat;
        EXPECT_FALSE(transform->process_input(sample).failed());
        std::optional<platform::MediaSample> got;
        if (transform->process_output(got).failed() || !got) return EncodedBytes{};
        return got->buffers.front().bytes;
      };
    }

    struct Step {
      std::uint32_t shift;
      bool repeat, key;
    };
    std::vector<Step> steps = {{0, false, true}, {6, false, false}, {12, false, false}};
    for (int i = 0; i < 8; ++i) steps.push_back({12, true, false});
    steps.push_back({12, true, true});  // a keyframe asked for amid the repeats
    for (int i = 0; i < 5; ++i) steps.push_back({12, true, false});
    steps.push_back({20, false, false});
    steps.push_back({28, false, false});
    for (int i = 0; i < 6; ++i) steps.push_back({28, true, false});
    steps.push_back({36, false, false});

    AvDecoder decoder;
    std::vector<EncodedBytes> units;
    std::optional<Bytes> previous;
    int skipped = 0;
    bool last_was_still = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = steps[i];
      const Bytes bgra = picture(w, h, s.shift);
      EncodedBytes unit = encode(bgra, s.repeat, s.key);
      ASSERT_FALSE(unit.empty());
      const std::vector<int> types = nal_types(unit);
      if (s.key) {
        EXPECT_TRUE(has(types, 5)) << "a keyframe, asked for, is an IDR";
      }
      const bool still = is_still(unit);
      if (still) {
        ++skipped;
        EXPECT_TRUE(s.repeat) << "only a repeat is answered with a skipped picture";
        const std::size_t slice = [&] {
          std::size_t at = 0;
          for (std::size_t k = 0; k + 3 < unit.size(); ++k) {
            if (unit[k] == 0 && unit[k + 1] == 0 && unit[k + 2] == 1) at = k + 3;
          }
          return at;
        }();
        EXPECT_EQ(unit[slice] & 0x60, 0) << "not a reference";
        EXPECT_EQ(has(types, 8), profile == 77) << "its own CAVLC parameter set beside a CABAC stream";
      }
      if (profile == 77 && last_was_still && !still && !s.key) {
        EXPECT_EQ(types.front(), 8) << "the encoder's own parameter set again before its next picture";
      }
      last_was_still = still;
      units.push_back(unit);
      auto shown = decoder.decode(unit);
      ASSERT_TRUE(shown.has_value()) << "each picture comes out as it is decoded";
      ASSERT_EQ(shown->size(), luma * 3 / 2);
      if (still) {
        ASSERT_TRUE(previous.has_value());
        EXPECT_TRUE(*shown == *previous) << "a skipped picture shows its reference unchanged";
      }
      const Bytes want = i420_of(bgra, w, h);
      EXPECT_GT(psnr(want.data(), shown->data(), luma), 36.0) << "luma";
      previous = std::move(shown);
    }
    EXPECT_GE(skipped, 12) << "the settled repeats are skipped";
    auto last = decode_last(units, w, h);
    ASSERT_TRUE(last.has_value()) << "OpenH264's decoder takes the stream too";
    EXPECT_TRUE(*last == *previous);
  }
}

TEST(SoftwareH264Transform, TheRefinementWaitsUntilThePictureHasStoodStill) {
  const std::uint32_t w = 320, h = 192;
  auto o = open_software(w, h);
  ASSERT_TRUE(o->encoder);
  const auto encode = [&](std::uint32_t shift, bool repeat) {
    const Bytes bgra = picture(w, h, shift);
    auto out = mf_encode(*o->encoder, w, h, bgra, false, repeat);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? *out : EncodedBytes{};
  };
  ASSERT_TRUE(has(nal_types(encode(0, false)), 5));
  // A picture that changes again before it has stood still long enough is never coded twice.
  for (const std::uint32_t shift : {4u, 8u, 12u}) {
    EXPECT_FALSE(is_still(encode(shift, false)));
    for (std::uint32_t n = 1; n < platform::kRefineAfterRepeats; ++n) {
      EXPECT_TRUE(is_still(encode(shift, true))) << "repeat " << n << " of shift " << shift;
    }
  }
  // One that stands still is coded once more at the bound, then repeated by skipped pictures.
  const EncodedBytes refined = encode(12, true);
  EXPECT_FALSE(is_still(refined));
  EXPECT_TRUE(has(nal_types(refined), 1));
  for (int n = 0; n < 10; ++n) EXPECT_TRUE(is_still(encode(12, true))) << n;
}

// `frame` with its low six bits of every byte flipped at random.
Bytes noisy(Bytes frame, std::uint32_t& seed) {
  for (std::uint8_t& b : frame) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(b ^ (seed >> 26));
  }
  return frame;
}

// A picture of nothing but noise, every byte at random: no encoder compresses it.
Bytes noise(std::uint32_t w, std::uint32_t h, std::uint32_t& seed) {
  Bytes frame(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    frame[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(seed >> 24);
  }
  return frame;
}

// Noise: far more detail than the bitrate pays for, changing every frame, at 40 frames a
// second. The output holds the bitrate as a hardware encoder in low-latency CBR does: over
// every second it stays within the rate, its slack and one picture, with fewer pictures
// rather than more bytes; no picture, the first keyframe neither, is larger than a link's
// queue of the rate (a coarser picture instead), so no stretch goes without a picture. Once
// the noise stops and the picture stands still, the detail comes back.
TEST(SoftwareH264Transform, NoiseAtATargetFarBelowItsNeedHoldsTheBitrateWithCoarserPictures) {
  const std::uint32_t w = 640, h = 352;
  const std::size_t luma = std::size_t{w} * h;
  for (const std::uint32_t bitrate : {400'000u, 1'000'000u}) {
    SCOPED_TRACE(bitrate);
    testing::LogCapture logs;
    auto o = open_software(w, h, bitrate);
    ASSERT_TRUE(o->encoder);
    AvDecoder decoder;
    std::uint32_t seed = 12345;
    std::vector<std::size_t> second_bytes(4, 0), second_pictures(4, 0);
    std::size_t largest = 0;
    int since_picture = 0, longest_gap = 0;
    const double limit_bytes = bitrate * std::chrono::duration<double>(platform::kLargestPicture).count() / 8;
    for (int n = 0; n < 160; ++n) {
      auto out = mf_encode(*o->encoder, w, h, noise(w, h, seed), n == 0);
      ASSERT_TRUE(out.ok()) << out.error();
      if (n == 0) {
        EXPECT_TRUE(has(nal_types(*out), 5)) << "the first picture is coded";
      }
      second_bytes[static_cast<std::size_t>(n / 40)] += out->size();
      if (!out->empty()) {
        ++second_pictures[static_cast<std::size_t>(n / 40)];
        EXPECT_TRUE(decoder.decode(*out).has_value()) << "picture " << n << " decodes";
        since_picture = 0;
      } else {
        longest_gap = std::max(longest_gap, ++since_picture);
      }
      largest = std::max(largest, out->size());
      o->clock.advance(std::chrono::milliseconds(25));
    }
    EXPECT_LE(static_cast<double>(largest), limit_bytes);
    EXPECT_LE(longest_gap * 25, 800) << "ms without a picture";
    const double slack_bits = bitrate * std::chrono::duration<double>(platform::kOutputSlack).count();
    for (std::size_t sec = 0; sec < second_bytes.size(); ++sec) {
      EXPECT_LE(second_bytes[sec] * 8.0, bitrate + slack_bits + largest * 8.0) << "second " << sec;
      EXPECT_GE(second_pictures[sec], 4u) << "second " << sec;
    }
    const std::size_t total = second_bytes[0] + second_bytes[1] + second_bytes[2] + second_bytes[3];
    EXPECT_LE(total * 8.0, 4.0 * bitrate + slack_bits + largest * 8.0);
    EXPECT_GE(total * 8.0, 2.0 * bitrate) << "the budget is used, not starved";

    // The same picture without the noise, standing still: coded finer step by step, its
    // repeats too, until it is as sharp as at a rate that pays for it.
    const Bytes still = picture(w, h, 500);
    const Bytes want = i420_of(still, w, h);
    std::optional<Bytes> shown;
    for (int n = 0; n < 40 * 20; ++n) {
      auto out = mf_encode(*o->encoder, w, h, still, false, n > 0);
      ASSERT_TRUE(out.ok()) << out.error();
      if (!out->empty()) {
        auto picture = decoder.decode(*out);
        ASSERT_TRUE(picture.has_value()) << "still picture " << n << " decodes";
        shown = std::move(picture);
      }
      o->clock.advance(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(shown.has_value());
    EXPECT_GT(psnr(want.data(), shown->data(), luma), 36.0) << "luma";
    const std::string said = logs.take();
    EXPECT_NE(said.find("resim bağlantıya sığmıyor"), std::string::npos) << said;
    EXPECT_NE(said.find("encode: resim yeniden tam ayrıntıda"), std::string::npos) << said;
  }
}

// The coarseness steps: up by as many levels as the picture needs, down one level at a time
// after its hold, and a step down that the next picture undoes waits twice as long next time.
TEST(SoftwareH264Transform, CoarsenessGoesUpAtOnceAndComesDownSlowly) {
  using platform::Coarseness;
  using namespace std::chrono_literals;
  const std::size_t limit = 10'000;
  Clock::SteadyTime t{};
  Coarseness c;
  EXPECT_FALSE(c.finer_due(t)) << "nothing to come down from";
  EXPECT_TRUE(c.raise(limit * 20, limit, t));
  EXPECT_EQ(c.level(), 3u) << "20x the limit: three quarterings";
  EXPECT_TRUE(c.raise(limit * 1000, limit, t));
  EXPECT_EQ(c.level(), Coarseness::kMaxLevel);
  EXPECT_FALSE(c.raise(limit * 2, limit, t)) << "none coarser";

  c.coded(limit / 2, limit, t + 1s);  // too large for the finer level: the hold starts over
  EXPECT_FALSE(c.finer_due(t + 2500ms));
  EXPECT_TRUE(c.finer_due(t + 3s));
  c.lower(t + 3s);
  EXPECT_EQ(c.level(), Coarseness::kMaxLevel - 1);
  EXPECT_FALSE(c.finer_due(t + 4s)) << "each step holds again";

  // Undone at once: the next step down waits 4 s, then 8 s, up to the longest hold.
  EXPECT_TRUE(c.raise(limit * 2, limit, t + 3500ms));
  EXPECT_EQ(c.hold(), 4s);
  Clock::SteadyTime at = t + 3500ms;
  for (const auto want : {8s, 16s, 32s, 32s}) {
    at += c.hold();
    ASSERT_TRUE(c.finer_due(at));
    c.lower(at);
    at += 100ms;
    ASSERT_TRUE(c.raise(limit * 2, limit, at));
    EXPECT_EQ(c.hold(), want);
  }
  // A step that holds for its hold: the next waits the first hold again.
  at += c.hold();
  c.lower(at);
  c.coded(limit / 10, limit, at + 31s);
  EXPECT_EQ(c.hold(), 32s) << "not held long enough yet";
  c.coded(limit / 10, limit, at + 32s);
  EXPECT_EQ(c.hold(), Coarseness::kHold);
}

// A changed picture held back for the budget is still owed: the repeat of it that comes once
// there is room is coded, not answered with a skipped picture of the older one.
TEST(SoftwareH264Transform, AChangeHeldBackForTheBudgetIsCodedWhenItsRepeatComes) {
  const std::uint32_t w = 640, h = 352;
  auto o = open_software(w, h, 50'000);
  ASSERT_TRUE(o->encoder);
  std::uint32_t seed = 7;
  ASSERT_TRUE(has(nal_types(*mf_encode(*o->encoder, w, h, noisy(picture(w, h), seed), true)), 5));
  auto held = mf_encode(*o->encoder, w, h, picture(w, h, 8), false);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(held->empty()) << "no room right after the keyframe";
  o->clock.advance(std::chrono::seconds(60));
  auto owed = mf_encode(*o->encoder, w, h, picture(w, h, 8), false, true);
  ASSERT_TRUE(owed.ok());
  EXPECT_FALSE(owed->empty());
  EXPECT_FALSE(is_still(*owed));
  EXPECT_TRUE(has(nal_types(*owed), 1));
}

TEST(SoftwareH264Transform, LinuxFrameworkOffersOnlyTheSoftwareTransformAndCanBeSwitchedOff) {
  auto on = platform::make_linux_media_foundation(true);
  EXPECT_FALSE(on->startup().failed());
  std::vector<std::unique_ptr<platform::TransformActivation>> found;
  EXPECT_FALSE(on->enum_hardware_h264_encoders(found).failed());
  EXPECT_TRUE(found.empty());
  std::unique_ptr<platform::H264Transform> transform;
  EXPECT_FALSE(on->create_software_h264_encoder(transform).failed());
  EXPECT_NE(transform, nullptr);

  auto off = platform::make_linux_media_foundation(false);
  ManualClock clock;
  auto sw = open_mf_software_encoder(*off, clock, 64, 64, 30, 5'000'000);
  ASSERT_FALSE(sw.ok());
  EXPECT_EQ(sw.error(), "Class not registered (0x80040154)");
}

TEST(SoftwareH264Transform, SmallestSizesEncodeWithEverySliceCount) {
  for (unsigned threads : {1u, 4u}) {
    for (auto [w, h] : {std::pair{16u, 16u}, std::pair{64u, 64u}, std::pair{48u, 16u}}) {
      auto o = open_software(w, h, 2'500'000, threads);
      ASSERT_TRUE(o->encoder) << w << "x" << h << " with " << threads;
      auto out = mf_encode(*o->encoder, w, h, picture(w, h), true);
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_TRUE(has(nal_types(*out), 5)) << w << "x" << h << " with " << threads;
    }
  }
}

}  // namespace
}  // namespace quelbrin::encode
