#include "encode/mf.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "encode/yuv709.hpp"
#include "util/log.hpp"

namespace quelbrin::encode {

using platform::CodecProperty;
using platform::HResult;
using platform::H264Transform;
using platform::MediaSample;
using platform::TransformAttribute;
using platform::VideoMediaType;
using platform::VideoSubtype;

struct MfEncoder {
  std::unique_ptr<H264Transform> transform;
  std::unique_ptr<platform::TransformEvents> events;  // only for an unlocked asynchronous transform
  Clock* clock = nullptr;
  std::uint64_t sample_duration = 0;   // 100-ns units
  std::uint64_t next_sample_time = 0;  // 100-ns units
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t uv_stride = 0;
  std::uint32_t bitrate = 0;  // last given to the transform
  std::uint32_t output_buffer_size = 0;
  bool hardware = false;
  bool provides_samples = false;
  H264Framing framing = H264Framing::AnnexB;
  std::vector<std::uint8_t> nv12;  // every byte is rewritten by each frame's conversion
  bool nv12_current = false;       // nv12 holds the conversion of the last call's pixels
};

void release_mf_encoder(MfEncoder* encoder) noexcept {
  if (!encoder) return;
  encoder->transform.reset();
  encoder->events.reset();
  delete encoder;
}

namespace {

constexpr const char* kMf = log::target::kEncodeMf;

Error hr_error(const HResult& r) { return make_error(hresult_text(r)); }

// A call that succeeded without giving the object it promised.
Error missing_object() { return hr_error(HResult{0, {}}); }

std::uint64_t pack(std::uint32_t high, std::uint32_t low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

H264Framing framing_of(VideoSubtype subtype) {
  return subtype == VideoSubtype::H264 ? H264Framing::AnnexB : H264Framing::LengthPrefixed;
}

std::size_t nv12_length(const MfEncoder& e) {
  return static_cast<std::size_t>(e.width) * e.height + static_cast<std::size_t>(e.uv_stride) * ((e.height + 1) / 2);
}

struct Pulled {
  bool need_more_input = false;
  EncodedBytes bytes;
};

Result<Pulled> mf_pull_output(MfEncoder& e) {
  std::optional<MediaSample> sample;
  if (!e.provides_samples) {
    platform::MediaBuffer buffer;
    buffer.bytes.resize(e.output_buffer_size == 0 ? 1 : e.output_buffer_size);
    sample.emplace();
    sample->buffers.push_back(std::move(buffer));
  }
  const HResult r = e.transform->process_output(sample);
  if (r.code == platform::hr::kNeedMoreInput) return Pulled{true, {}};
  if (r.failed()) return hr_error(r);
  Pulled out;
  if (!sample) return out;
  if (e.provides_samples && sample->buffers.size() == 1) {
    // The transform's own buffer holds just this output: it becomes the output as it is.
    platform::MediaBuffer& b = sample->buffers.front();
    b.bytes.resize(std::min(b.current_length, b.bytes.size()));
    out.bytes = std::move(b.bytes);
    return out;
  }
  for (const platform::MediaBuffer& b : sample->buffers) {
    const std::size_t n = std::min(b.current_length, b.bytes.size());
    out.bytes.insert(out.bytes.end(), b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

void append(EncodedBytes& to, EncodedBytes&& from) {
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), from.begin(), from.end());
  }
}

Result<EncodedBytes> mf_process_sample(MfEncoder& e, const MediaSample& sample) {
  if (HResult r = e.transform->process_input(sample); r.failed()) return hr_error(r);
  EncodedBytes collected;
  for (;;) {
    auto pulled = mf_pull_output(e);
    if (!pulled) return std::move(pulled).take_error();
    if (pulled->need_more_input) return to_annex_b(std::move(collected), e.framing);
    append(collected, std::move(pulled->bytes));
  }
}

// Output arrives while the transform waits for its next input, so each call returns what
// came in since the last one; the wait for the input request is bounded.
Result<EncodedBytes> mf_process_async(MfEncoder& e, const MediaSample& sample) {
  const Clock::SteadyTime deadline = e.clock->steady_now() + kAsyncEventBound;
  EncodedBytes collected;
  for (;;) {
    const Clock::SteadyTime now = e.clock->steady_now();
    if (now >= deadline) {
      return hr_error(HResult{platform::hr::kTimeout, "This operation returned because the timeout period expired."});
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    std::uint32_t type = 0;
    if (HResult r = e.events->get_event(left, type); r.failed()) return hr_error(r);
    if (type == platform::transform_event::kHaveOutput) {
      auto pulled = mf_pull_output(e);
      if (!pulled) return std::move(pulled).take_error();
      append(collected, std::move(pulled->bytes));
    } else if (type == platform::transform_event::kNeedInput) {
      if (HResult r = e.transform->process_input(sample); r.failed()) return hr_error(r);
      return to_annex_b(std::move(collected), e.framing);
    }
  }
}

}  // namespace

std::string hresult_text(const HResult& result) {
  if (result.message.empty()) return fmt::format("0x{:08X}", result.code);
  return fmt::format("{} (0x{:08X})", result.message, result.code);
}

std::uint32_t mf_max_bitrate(std::uint32_t bitrate) {
  const std::uint64_t doubled = 2ull * bitrate;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({doubled, 0xFFFFFFFFull, 8'000'000ull}));
}

EncodedBytes to_annex_b(EncodedBytes bytes, H264Framing framing) {
  if (framing == H264Framing::AnnexB || bytes.empty()) return bytes;
  EncodedBytes out;
  out.reserve(bytes.size() + 16);
  std::size_t pos = 0;
  while (bytes.size() - pos >= 4) {
    const std::uint32_t n = (static_cast<std::uint32_t>(bytes[pos]) << 24) |
                            (static_cast<std::uint32_t>(bytes[pos + 1]) << 16) |
                            (static_cast<std::uint32_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
    if (n == 0 || n > bytes.size() - pos - 4) break;
    out.insert(out.end(), {0, 0, 0, 1});
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4);
    out.insert(out.end(), begin, begin + n);
    pos += 4 + static_cast<std::size_t>(n);
  }
  if (out.empty()) return bytes;
  return out;
}

Status start_media_foundation_once(platform::MediaFoundation& mf, std::once_flag& once) {
  Status mine;
  std::call_once(once, [&] {
    if (HResult r = mf.startup(); r.failed()) mine = hr_error(r);
  });
  return mine;
}

Status start_media_foundation_once() {
  static std::once_flag once;
  return start_media_foundation_once(platform::system_media_foundation(), once);
}

Result<MfEncoderPtr> mf_set_media_types(std::unique_ptr<H264Transform> transform, bool hardware, Clock& clock,
                                        std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                        std::uint32_t bitrate) {
  if (!transform) return missing_object();
  if (fps == 0) return make_error("MF: kare hızı 0");
  bool async = false;
  if (hardware) {
    std::uint32_t value = 0;
    if (!transform->get_attribute(TransformAttribute::Async, value).failed() && value == 1) {
      (void)transform->set_attribute(TransformAttribute::AsyncUnlock, 1);
      async = true;  // whether or not the unlock took
    }
  }
  (void)transform->set_attribute(TransformAttribute::LowLatency, 1);

  VideoMediaType output;
  output.subtype = VideoSubtype::H264;
  output.frame_size = pack(width, height);
  output.frame_rate = pack(fps, 1);
  output.avg_bitrate = bitrate;
  output.interlace_mode = 2;  // progressive
  output.mpeg2_profile = 77;  // Main
  if (HResult r = transform->set_output_type(output); r.failed()) return hr_error(r);

  VideoMediaType input;
  input.subtype = VideoSubtype::NV12;
  input.frame_size = output.frame_size;
  input.frame_rate = output.frame_rate;
  if (HResult r = transform->set_input_type(input); r.failed()) return hr_error(r);

  if (std::unique_ptr<platform::CodecApi> api = transform->codec_api()) {
    const std::pair<CodecProperty, std::uint32_t> values[] = {
        {CodecProperty::RateControlMode, 4},  // low-delay VBR
        {CodecProperty::MeanBitRate, bitrate},
        {CodecProperty::MaxBitRate, mf_max_bitrate(bitrate)},
        {CodecProperty::LowLatency, 1},
        {CodecProperty::DefaultBPictureCount, 0},
        {CodecProperty::RealTime, 1},
        {CodecProperty::MaxNumRefFrame, 1},
        {CodecProperty::QualityVsSpeed, hardware ? 50u : 40u},
    };
    for (const auto& [property, value] : values) (void)api->set_value(property, value);
  }

  std::unique_ptr<platform::TransformEvents> events;
  if (async) events = transform->event_generator();  // none: driven synchronously

  if (HResult r = transform->process_message(platform::TransformMessage::BeginStreaming); r.failed()) {
    return hr_error(r);
  }
  if (HResult r = transform->process_message(platform::TransformMessage::StartOfStream); r.failed()) {
    return hr_error(r);
  }
  platform::OutputStreamInfo info;
  if (HResult r = transform->get_output_stream_info(info); r.failed()) return hr_error(r);

  MfEncoderPtr e(new MfEncoder);
  e->transform = std::move(transform);
  e->events = std::move(events);
  e->clock = &clock;
  e->sample_duration = 10'000'000ull / fps;
  e->next_sample_time = 0;
  e->width = width;
  e->height = height;
  e->uv_stride = 2 * ((width + 1) / 2);
  e->bitrate = bitrate;
  e->output_buffer_size = info.cb_size;
  e->hardware = hardware;
  e->provides_samples = (info.flags & platform::kOutputProvidesSamples) != 0;
  e->framing = framing_of(output.subtype);
  return e;
}

std::optional<MfEncoderPtr> open_mf_hardware_encoder(platform::MediaFoundation& mf, Clock& clock,
                                                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                     std::uint32_t bitrate) {
  std::unique_ptr<H264Transform> transform;
  {
    std::vector<std::unique_ptr<platform::TransformActivation>> found;
    if (mf.enum_hardware_h264_encoders(found).failed()) return std::nullopt;
    for (auto& activation : found) {
      if (!activation || transform) continue;
      std::unique_ptr<H264Transform> candidate;
      if (!activation->activate(candidate).failed() && candidate) transform = std::move(candidate);
    }
  }  // every activation object is released here
  if (!transform) return std::nullopt;
  auto set_up = mf_set_media_types(std::move(transform), true, clock, width, height, fps, bitrate);
  if (!set_up) {
    log::warn(kMf, "donanım MFT kurulumu başarısız ({}) — yazılım MFT'ye düş", set_up.error());
    return std::nullopt;
  }
  log::info(kMf, "encode: donanım H.264 MFT ({}x{}, {} kbps)", width, height, bitrate / 1000);
  return std::move(*set_up);
}

Result<MfEncoderPtr> open_mf_software_encoder(platform::MediaFoundation& mf, Clock& clock, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) {
  std::unique_ptr<H264Transform> transform;
  if (HResult r = mf.create_software_h264_encoder(transform); r.failed()) return hr_error(r);
  if (!transform) return missing_object();
  log::info(kMf, "encode: yazılım H.264 MFT ({}x{}, {} kbps)", width, height, bitrate / 1000);
  return mf_set_media_types(std::move(transform), false, clock, width, height, fps, bitrate);
}

std::optional<MfEncoderPtr> open_mf_hardware_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                     std::uint32_t bitrate) {
  return open_mf_hardware_encoder(platform::system_media_foundation(), real_clock(), width, height, fps, bitrate);
}

Result<MfEncoderPtr> open_mf_software_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                              std::uint32_t bitrate) {
  return open_mf_software_encoder(platform::system_media_foundation(), real_clock(), width, height, fps, bitrate);
}

Result<EncodedBytes> mf_encode(MfEncoder& e, std::uint32_t width, std::uint32_t height,
                               std::span<const std::uint8_t> bgra, bool force_keyframe, bool repeat) {
  if (width != e.width || height != e.height) {
    return make_error(fmt::format("MF: kare {}x{}, kodlayıcı {}x{}", width, height, e.width, e.height));
  }
  if (force_keyframe) {
    if (std::unique_ptr<platform::CodecApi> api = e.transform->codec_api()) {
      (void)api->set_value(CodecProperty::ForceKeyFrame, 1);
    }
  }
  // The converter writes the NV12 frame straight into the sample's buffer: no plane
  // buffers and no copy between them. The buffer is the encoder's one NV12 frame, lent to
  // the sample for the call: the transform has consumed it when the call returns, and only
  // read it, so a repeat of the same pixels (a still screen) is given it again unconverted.
  MediaSample sample;
  platform::MediaBuffer& buffer = sample.buffers.emplace_back();
  buffer.bytes = std::move(e.nv12);
  const bool convert = !repeat || !e.nv12_current || buffer.bytes.size() != nv12_length(e);
  e.nv12_current = false;
  if (convert) {
    buffer.bytes.resize(nv12_length(e));
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    std::span<std::uint8_t> nv12(buffer.bytes);
    const Nv12Planes planes{nv12.first(luma), width, nv12.subspan(luma), e.uv_stride};
    if (Status s = bgra_to_nv12_bt709(bgra, width, height, e.hardware ? kBt709Q13 : kBt709Q7, planes); !s) {
      e.nv12 = std::move(buffer.bytes);
      return std::move(s).take_error();
    }
  }
  buffer.current_length = buffer.bytes.size();
  sample.time = e.next_sample_time;
  sample.duration = e.sample_duration;
  sample.repeats_previous = !convert;
  e.next_sample_time += e.sample_duration;

  auto out = e.events ? mf_process_async(e, sample) : mf_process_sample(e, sample);
  e.nv12 = std::move(sample.buffers.front().bytes);
  e.nv12_current = out.ok();
  return out;
}

Status mf_set_bitrate(MfEncoder& e, std::uint32_t bitrate) {
  if (bitrate == e.bitrate) return {};
  std::unique_ptr<platform::CodecApi> api = e.transform->codec_api();
  if (api) {
    if (HResult r = api->set_value(CodecProperty::MeanBitRate, bitrate); r.failed()) return hr_error(r);
  }
  // Without the interface the value is recorded as given, so it is not retried every frame.
  e.bitrate = bitrate;
  return {};
}

}  // namespace quelbrin::encode
