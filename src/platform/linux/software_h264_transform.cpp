#include "platform/linux/software_h264_transform.hpp"

#include "platform/linux/h264_output_budget.hpp"
#include "platform/linux/h264_still.hpp"

#include <wels/codec_api.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"

namespace quelbrin::platform {

namespace {

HResult fail(std::uint32_t code, std::string message) { return HResult{code, std::move(message)}; }

std::uint32_t high(std::uint64_t packed) { return static_cast<std::uint32_t>(packed >> 32); }
std::uint32_t low(std::uint64_t packed) { return static_cast<std::uint32_t>(packed); }

// The values the codec properties set; unset bitrates come from the output type.
struct CodecSettings {
  std::uint32_t rate_control = 4;  // low-delay VBR
  std::optional<std::uint32_t> mean_bitrate;
  std::optional<std::uint32_t> max_bitrate;
  std::uint32_t ref_frames = 1;
  std::uint32_t quality_vs_speed = 50;
};

ECOMPLEXITY_MODE complexity_for(std::uint32_t quality_vs_speed) {
  if (quality_vs_speed < 50) return LOW_COMPLEXITY;
  if (quality_vs_speed < 80) return MEDIUM_COMPLEXITY;
  return HIGH_COMPLEXITY;
}

int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 0x7fffffff)); }

// Writes into `dst` the plane `src` (w x h, rows back to back) with every block of
// 2^level x 2^level pixels, on the grid from the top left, replaced by its rounded mean; the
// blocks at the right and bottom edges are as large as the plane leaves. `dst` may be `src`.
void average_blocks(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t w, std::uint32_t h, unsigned level,
                    std::vector<std::uint32_t>& sums) {
  const std::uint32_t block = 1u << level;
  const std::size_t columns = (w + block - 1) >> level;
  for (std::uint32_t top = 0; top < h; top += block) {
    const std::uint32_t rows = std::min(block, h - top);
    sums.assign(columns, 0);
    for (std::uint32_t y = top; y < top + rows; ++y) {
      const std::uint8_t* row = src + std::size_t{y} * w;
      for (std::uint32_t x = 0; x < w; ++x) sums[x >> level] += row[x];
    }
    for (std::size_t c = 0; c < columns; ++c) {
      const std::uint32_t left = static_cast<std::uint32_t>(c) << level;
      const std::uint32_t count = rows * std::min(block, w - left);
      sums[c] = (sums[c] + count / 2) / count;
    }
    for (std::uint32_t y = top; y < top + rows; ++y) {
      std::uint8_t* row = dst + std::size_t{y} * w;
      for (std::size_t c = 0; c < columns; ++c) {
        const std::uint32_t left = static_cast<std::uint32_t>(c) << level;
        std::memset(row + left, static_cast<int>(sums[c]), std::min(block, w - left));
      }
    }
  }
}

// Everything the transform and the codec interfaces it hands out share.
struct Engine {
  unsigned threads = 1;
  Clock* clock = nullptr;
  std::optional<VideoMediaType> output_type;
  std::optional<VideoMediaType> input_type;
  std::optional<std::uint32_t> low_latency;
  CodecSettings codec;
  ISVCEncoder* encoder = nullptr;
  bool streaming = false;
  bool force_idr = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t max_bitrate_in_use = 0;
  std::vector<std::uint8_t> u_plane, v_plane, contiguous;
  SFrameBSInfo bitstream{};
  std::optional<MediaSample> pending;  // the output of the last input, until it is taken
  h264::StillPictures still;
  // Repeats of the encoder's last coded picture so far, up to `kRefineAfterRepeats`. Until
  // then a repeat is answered with a skipped picture: a picture that changes again sooner
  // (typing, a scrolling log) would only be refined to be replaced, at nearly a changed
  // frame's encoder time each. A change or an IDR starts the count over.
  std::uint32_t repeats = 0;
  // The encoder has refined the unchanged picture as far as it is worth: its last encoding of
  // a repeat cost at most a frame's share of the bitrate. Until then every repeat past the
  // count goes to the encoder; from then on each is a skipped picture again.
  bool settled = false;
  OutputBudget budget;
  Coarseness coarse;
  std::vector<std::uint8_t> coarse_luma;
  std::vector<std::uint32_t> block_sums;
  // A changed picture was held back for the budget: the viewer still shows an older one, so
  // the next sample is coded even when it repeats the held-back one.
  bool owed = false;

  ~Engine() { close(); }

  void close() {
    if (encoder) {
      encoder->Uninitialize();
      WelsDestroySVCEncoder(encoder);
      encoder = nullptr;
    }
    streaming = false;
  }

  std::uint32_t mean_bitrate() const {
    if (codec.mean_bitrate) return *codec.mean_bitrate;
    return output_type && output_type->avg_bitrate ? *output_type->avg_bitrate : 0;
  }

  // The stream's figure and its one layer's: OpenH264 refuses a stream rate above the
  // layer's maximum, and the stream's maximum does not move the layer's.
  int set_option_for_stream_and_layer(ENCODER_OPTION option, std::uint32_t bps) {
    for (const int layer : {static_cast<int>(SPATIAL_LAYER_ALL), static_cast<int>(SPATIAL_LAYER_0)}) {
      SBitrateInfo info{static_cast<LAYER_NUM>(layer), clamp_int(bps)};
      if (const int rc = encoder->SetOption(option, &info); rc != 0) return rc;
    }
    return 0;
  }

  HResult set_bitrates_in_place(std::uint32_t mean, std::uint32_t max) {
    // A maximum below the mean cannot be kept; the mean is what the session asked for.
    const std::uint32_t ceiling = max == 0 ? 0 : std::max(max, mean);
    if (ceiling != 0 && ceiling != max_bitrate_in_use) {
      if (const int rc = set_option_for_stream_and_layer(ENCODER_OPTION_MAX_BITRATE, ceiling); rc != 0) {
        return fail(hr::kFail, fmt::format("OpenH264 azami bit hızı reddedildi: {}", rc));
      }
      max_bitrate_in_use = ceiling;
    }
    if (const int rc = set_option_for_stream_and_layer(ENCODER_OPTION_BITRATE, mean); rc != 0) {
      return fail(hr::kFail, fmt::format("OpenH264 bit hızı reddedildi: {}", rc));
    }
    budget.set_rate(mean);
    return hr_ok();
  }

  HResult begin_streaming() {
    if (streaming) return hr_ok();
    if (!output_type || !input_type) return fail(hr::kTypeNotSet, "giriş ve çıkış türü kurulmadı");
    const VideoMediaType& out = *output_type;
    width = high(out.frame_size);
    height = low(out.frame_size);
    const float fps = static_cast<float>(high(out.frame_rate)) / static_cast<float>(low(out.frame_rate));
    const std::uint32_t mean = mean_bitrate();
    if (mean == 0) return fail(hr::kInvalidMediaType, "bit hızı kurulmadı");
    const std::uint32_t max = codec.max_bitrate.value_or(0);
    const std::uint32_t ceiling = max == 0 ? 0 : std::max(max, mean);

    ISVCEncoder* enc = nullptr;
    if (const int rc = WelsCreateSVCEncoder(&enc); rc != 0 || enc == nullptr) {
      return fail(hr::kFail, fmt::format("OpenH264 oluşturulamadı: {}", rc));
    }
    encoder = enc;
    int quiet = WELS_LOG_QUIET;
    // Quiet before the initialisation too: otherwise its parameter notes land on stderr.
    encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);

    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    encoder->GetDefaultParams(&p);
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.iRCMode = RC_BITRATE_MODE;
    p.iTargetBitrate = clamp_int(mean);
    p.iMaxBitrate = ceiling == 0 ? UNSPECIFIED_BIT_RATE : clamp_int(ceiling);
    p.fMaxFrameRate = fps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = w;
    layer.iVideoHeight = h;
    layer.fFrameRate = fps;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = threads;
    const std::uint32_t profile = out.mpeg2_profile.value_or(66);
    layer.uiProfileIdc = profile == 100 ? PRO_HIGH : profile == 77 ? PRO_MAIN : PRO_BASELINE;
    p.iEntropyCodingModeFlag = profile == 66 ? 0 : 1;
    // The input is BT.709 in limited range; saying so keeps the viewer's colours right.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_BT709;
    layer.uiColorMatrix = CM_BT709;
    p.iComplexityMode = complexity_for(codec.quality_vs_speed);
    // Keyframes only when asked for: the caller keeps its own interval.
    p.uiIntraPeriod = 0;
    p.bEnableSceneChangeDetect = false;
    p.iNumRefFrame = static_cast<int>(codec.ref_frames);
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // OpenH264's own frame skipping dropped about every other frame for a second after each
    // IDR at 1080p, changed ones among them, which the viewer then saw a frame late. The
    // rate control takes a coarser quantiser instead, and the output budget skips a picture
    // only when even that does not hold the bitrate.
    p.bEnableFrameSkip = false;
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.bEnableDenoise = false;
    p.bEnableLongTermReference = false;

    if (const int rc = encoder->InitializeExt(&p); rc != 0) {
      close();
      return fail(hr::kFail, fmt::format("OpenH264 başlatılamadı: {}", rc));
    }
    int format = videoFormatI420;
    encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    max_bitrate_in_use = ceiling;
    budget.set_rate(mean);
    const std::size_t chroma = static_cast<std::size_t>(width / 2) * (height / 2);
    u_plane.resize(chroma);
    v_plane.resize(chroma);
    streaming = true;
    return hr_ok();
  }

  HResult encode(const MediaSample& sample) {
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    const std::size_t need = luma + luma / 2;
    const std::uint8_t* nv12 = nullptr;
    if (sample.buffers.size() == 1) {
      const MediaBuffer& b = sample.buffers.front();
      if (std::min(b.current_length, b.bytes.size()) >= need) nv12 = b.bytes.data();
    } else {
      contiguous.clear();
      for (const MediaBuffer& b : sample.buffers) {
        contiguous.insert(contiguous.end(), b.bytes.begin(),
                          b.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(b.current_length, b.bytes.size())));
      }
      if (contiguous.size() >= need) nv12 = contiguous.data();
    }
    if (nv12 == nullptr) return fail(hr::kInvalidArgument, fmt::format("NV12 örneği {}x{} için kısa", width, height));
    const bool repeat = sample.repeats_previous && !owed;
    if (repeat && repeats < kRefineAfterRepeats) ++repeats;
    const bool refine = !settled && repeats >= kRefineAfterRepeats;
    const bool can_repeat = repeat && !force_idr && still.can_repeat();
    const Clock::SteadyTime now = clock->steady_now();
    // A coarse picture that has stood small long enough is coded one level finer, a
    // repeat too: else a still screen would keep the coarse picture.
    const bool finer = coarse.finer_due(now);
    if (can_repeat && !refine && !finer) return repeat_still(sample);
    if (!budget.allows(now)) {
      // A refinement waits for room; the viewer already has the picture.
      if (can_repeat) return repeat_still(sample);
      if (!repeat) owed = true;
      return hr_ok();
    }
    if (finer) {
      coarse.lower(now);
      if (coarse.level() == 0) log::info(log::target::kEncodeMf, "encode: resim yeniden tam ayrıntıda");
    }
    if (!repeat) repeats = 0;
    settled = false;
    const std::size_t limit = budget.largest_picture();
    std::size_t total = 0;
    for (;;) {
      if (HResult r = encode_picture(nv12, sample.time); r.failed()) return r;
      if (bitstream.eFrameType == videoFrameTypeSkip) return hr_ok();
      total = 0;
      const int layers = std::clamp(bitstream.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
      for (int i = 0; i < layers; ++i) {
        const SLayerBSInfo& l = bitstream.sLayerInfo[i];
        for (int j = 0; j < l.iNalCount; ++j) total += static_cast<std::size_t>(l.pNalLengthInByte[j]);
      }
      if (total == 0) return hr_ok();
      // Too large a changed picture is never sent: the same input again, coarser, as an IDR
      // (the encoder's references now hold the picture the viewer will not get).
      const unsigned was = coarse.level();
      if (!repeat && total > limit && coarse.raise(total, limit, now)) {
        if (was == 0) {
          log::info(log::target::kEncodeMf, "encode: resim bağlantıya sığmıyor ({} kB > {} kB), {} piksellik bloklarla kodlanıyor",
                    total / 1000, limit / 1000, 1u << coarse.level());
        }
        force_idr = true;
        continue;
      }
      coarse.coded(total, limit, now);
      break;
    }

    const int layers = std::clamp(bitstream.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
    MediaSample out;
    out.time = sample.time;
    out.duration = sample.duration;
    MediaBuffer& buffer = out.buffers.emplace_back();
    buffer.bytes.reserve(total);
    // Every NAL unit comes with its start code, and a layer's units lie back to back.
    for (int i = 0; i < layers; ++i) {
      const SLayerBSInfo& l = bitstream.sLayerInfo[i];
      std::size_t len = 0;
      for (int j = 0; j < l.iNalCount; ++j) len += static_cast<std::size_t>(l.pNalLengthInByte[j]);
      buffer.bytes.insert(buffer.bytes.end(), l.pBsBuf, l.pBsBuf + len);
    }
    still.follow(buffer.bytes);
    buffer.current_length = buffer.bytes.size();
    budget.spend(buffer.bytes.size());
    owed = false;
    pending = std::move(out);
    settled = repeat && bitstream.eFrameType == videoFrameTypeP && total <= frame_share();
    return hr_ok();
  }

  // One pass of OpenH264 over the picture at the current coarseness.
  HResult encode_picture(const std::uint8_t* nv12, std::uint64_t time) {
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    // OpenH264 reads planar chroma; the luma plane is read where it lies unless it is coarsened.
    libyuv::SplitUVPlane(nv12 + luma, static_cast<int>(width), u_plane.data(), static_cast<int>(width / 2),
                         v_plane.data(), static_cast<int>(width / 2), static_cast<int>(width / 2),
                         static_cast<int>(height / 2));
    const std::uint8_t* y_plane = nv12;
    if (const unsigned level = coarse.level(); level > 0) {
      coarse_luma.resize(luma);
      average_blocks(nv12, coarse_luma.data(), width, height, level, block_sums);
      y_plane = coarse_luma.data();
      if (level > 1) {
        average_blocks(u_plane.data(), u_plane.data(), width / 2, height / 2, level - 1, block_sums);
        average_blocks(v_plane.data(), v_plane.data(), width / 2, height / 2, level - 1, block_sums);
      }
    }
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(width);
    pic.iPicHeight = static_cast<int>(height);
    pic.iStride[0] = static_cast<int>(width);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(width / 2);
    pic.pData[0] = const_cast<std::uint8_t*>(y_plane);
    pic.pData[1] = u_plane.data();
    pic.pData[2] = v_plane.data();
    pic.uiTimeStamp = static_cast<long long>(time / 10'000);  // 100 ns to ms

    if (force_idr) {
      encoder->ForceIntraFrame(true);
      force_idr = false;
      repeats = 0;
    }
    std::memset(&bitstream, 0, sizeof bitstream);
    if (const int rc = encoder->EncodeFrame(&pic, &bitstream); rc != 0) {
      return fail(hr::kFail, fmt::format("OpenH264 kodlayamadı: {}", rc));
    }
    return hr_ok();
  }

  HResult repeat_still(const MediaSample& sample) {
    MediaSample out;
    out.time = sample.time;
    out.duration = sample.duration;
    MediaBuffer& buffer = out.buffers.emplace_back();
    buffer.bytes = still.repeat();
    buffer.current_length = buffer.bytes.size();
    budget.spend(buffer.bytes.size());
    pending = std::move(out);
    return hr_ok();
  }

  // Bytes per frame at the mean bitrate and the type's frame rate.
  std::size_t frame_share() const {
    const std::uint64_t num = high(output_type->frame_rate), den = low(output_type->frame_rate);
    return static_cast<std::size_t>(std::uint64_t{mean_bitrate()} * den / (8 * num));
  }
};

HResult check_output_type(const VideoMediaType& t) {
  if (t.subtype != VideoSubtype::H264) return fail(hr::kInvalidMediaType, "çıkış H.264 değil");
  const std::uint32_t w = high(t.frame_size), h = low(t.frame_size);
  const auto [shorter, longer] = std::minmax(w, h);
  // OpenH264 takes a picture of one macroblock at least.
  if (shorter < 16 || w % 2 != 0 || h % 2 != 0 || longer > 3840 || shorter > 2160) {
    return fail(hr::kInvalidMediaType, fmt::format("desteklenmeyen kare boyutu {}x{}", w, h));
  }
  if (high(t.frame_rate) == 0 || low(t.frame_rate) == 0) return fail(hr::kInvalidMediaType, "kare hızı yok");
  if (t.interlace_mode && *t.interlace_mode != 2) return fail(hr::kInvalidMediaType, "yalnız aşamalı görüntü");
  if (t.mpeg2_profile && *t.mpeg2_profile != 66 && *t.mpeg2_profile != 77 && *t.mpeg2_profile != 100) {
    return fail(hr::kInvalidMediaType, fmt::format("desteklenmeyen profil {}", *t.mpeg2_profile));
  }
  return hr_ok();
}

class SoftwareCodecApi final : public CodecApi {
 public:
  explicit SoftwareCodecApi(std::shared_ptr<Engine> e) : e_(std::move(e)) {}

  HResult set_value(CodecProperty property, std::uint32_t value) override {
    Engine& e = *e_;
    switch (property) {
      case CodecProperty::ForceKeyFrame:
        e.force_idr = value != 0;
        return hr_ok();
      case CodecProperty::MeanBitRate:
        if (value == 0) return fail(hr::kInvalidArgument, "bit hızı 0");
        if (e.streaming) {
          if (HResult r = e.set_bitrates_in_place(value, e.codec.max_bitrate.value_or(0)); r.failed()) return r;
        }
        e.codec.mean_bitrate = value;
        return hr_ok();
      case CodecProperty::MaxBitRate:
        if (e.streaming) {
          if (HResult r = e.set_bitrates_in_place(e.mean_bitrate(), value); r.failed()) return r;
        }
        e.codec.max_bitrate = value;
        return hr_ok();
      default:
        break;
    }
    if (e.streaming) return fail(hr::kInvalidRequest, "özellik akış sırasında değişmez");
    switch (property) {
      case CodecProperty::RateControlMode:
        if (value != 0 && value != 4) return fail(hr::kInvalidArgument, fmt::format("hız denetimi {} yok", value));
        e.codec.rate_control = value;
        return hr_ok();
      case CodecProperty::LowLatency:
      case CodecProperty::RealTime:
        return value <= 1 ? hr_ok() : fail(hr::kInvalidArgument, "0 ya da 1 olmalı");
      case CodecProperty::DefaultBPictureCount:
        return value == 0 ? hr_ok() : fail(hr::kInvalidArgument, "B resmi yok");
      case CodecProperty::MaxNumRefFrame:
        if (value < 1 || value > 16) return fail(hr::kInvalidArgument, fmt::format("başvuru karesi {}", value));
        e.codec.ref_frames = value;
        return hr_ok();
      case CodecProperty::QualityVsSpeed:
        if (value > 100) return fail(hr::kInvalidArgument, "0..100 olmalı");
        e.codec.quality_vs_speed = value;
        return hr_ok();
      default:
        return fail(hr::kNotImplemented, "bilinmeyen özellik");
    }
  }

 private:
  std::shared_ptr<Engine> e_;
};

class SoftwareH264Transform final : public H264Transform {
 public:
  SoftwareH264Transform(unsigned threads, Clock& clock) : e_(std::make_shared<Engine>()) {
    e_->threads = std::clamp(threads, 1u, 4u);
    e_->clock = &clock;
  }

  HResult get_attribute(TransformAttribute attribute, std::uint32_t& value) override {
    if (attribute == TransformAttribute::LowLatency && e_->low_latency) {
      value = *e_->low_latency;
      return hr_ok();
    }
    // A synchronous transform carries no asynchronous attributes at all.
    return fail(hr::kAttributeNotFound, "öznitelik yok");
  }

  HResult set_attribute(TransformAttribute attribute, std::uint32_t value) override {
    if (attribute != TransformAttribute::LowLatency) return fail(hr::kInvalidRequest, "eşzamanlı dönüştürücü");
    e_->low_latency = value;
    return hr_ok();
  }

  HResult set_output_type(const VideoMediaType& type) override {
    if (e_->streaming) return fail(hr::kInvalidRequest, "tür akış sırasında değişmez");
    if (HResult r = check_output_type(type); r.failed()) return r;
    e_->output_type = type;
    e_->input_type.reset();  // an input type belongs to the output it was checked against
    return hr_ok();
  }

  HResult set_input_type(const VideoMediaType& type) override {
    if (e_->streaming) return fail(hr::kInvalidRequest, "tür akış sırasında değişmez");
    if (!e_->output_type) return fail(hr::kTypeNotSet, "önce çıkış türü");
    if (type.subtype != VideoSubtype::NV12) return fail(hr::kInvalidMediaType, "giriş NV12 değil");
    if (type.frame_size != e_->output_type->frame_size || type.frame_rate != e_->output_type->frame_rate) {
      return fail(hr::kInvalidMediaType, "giriş boyutu ya da hızı çıkışınkinden farklı");
    }
    e_->input_type = type;
    return hr_ok();
  }

  std::unique_ptr<CodecApi> codec_api() override { return std::make_unique<SoftwareCodecApi>(e_); }
  std::unique_ptr<TransformEvents> event_generator() override { return nullptr; }

  HResult process_message(TransformMessage message) override {
    switch (message) {
      case TransformMessage::BeginStreaming:
      case TransformMessage::StartOfStream:
        return e_->begin_streaming();
    }
    return fail(hr::kNotImplemented, "bilinmeyen ileti");
  }

  HResult get_output_stream_info(OutputStreamInfo& info) override {
    if (!e_->output_type || !e_->input_type) return fail(hr::kTypeNotSet, "giriş ve çıkış türü kurulmadı");
    info.flags = kOutputProvidesSamples;
    info.cb_size = 0;
    return hr_ok();
  }

  HResult process_input(const MediaSample& sample) override {
    if (!e_->streaming) return fail(hr::kTypeNotSet, "akış başlamadı");
    if (e_->pending) return fail(hr::kNotAccepting, "önceki çıkış alınmadı");
    return e_->encode(sample);
  }

  HResult process_output(std::optional<MediaSample>& sample) override {
    if (!e_->pending) return fail(hr::kNeedMoreInput, "");
    sample = std::move(e_->pending);
    e_->pending.reset();
    return hr_ok();
  }

 private:
  std::shared_ptr<Engine> e_;
};

class LinuxMediaFoundation final : public MediaFoundation {
 public:
  explicit LinuxMediaFoundation(bool software) : software_(software) {}
  HResult startup() override { return hr_ok(); }
  // No hardware encoder can be reached through this layer.
  HResult enum_hardware_h264_encoders(std::vector<std::unique_ptr<TransformActivation>>& found) override {
    found.clear();
    return hr_ok();
  }
  HResult create_software_h264_encoder(std::unique_ptr<H264Transform>& transform) override {
    transform.reset();
    if (!software_) return HResult{hr::kClassNotRegistered, "Class not registered"};
    transform = make_software_h264_transform(software_h264_threads());
    return hr_ok();
  }

 private:
  bool software_;
};

}  // namespace

unsigned software_h264_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

std::unique_ptr<H264Transform> make_software_h264_transform(unsigned threads, Clock& clock) {
  return std::make_unique<SoftwareH264Transform>(threads, clock);
}

std::unique_ptr<MediaFoundation> make_linux_media_foundation(bool software_transform) {
  return std::make_unique<LinuxMediaFoundation>(software_transform);
}

}  // namespace quelbrin::platform
