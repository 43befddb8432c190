#pragma once
// H.264 encoder transforms in the Media Foundation manner: a framework started once per
// process, hardware transforms found by enumeration, a software transform created by its
// class, each configured with media types, attributes and codec properties and fed NV12
// samples. Calls report an HRESULT-style code; a failed call carries the system's message.
//
// On Linux the layer starts, finds no hardware transform (none can be reached from here) and
// creates its own software transform (platform/linux/software_h264_transform.hpp);
// QUELBRIN_NO_H264_MFT=1 makes that creation fail, so the H.264 chain goes on to OpenH264
// as on a machine without the transform.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelbrin::platform {

// A call's outcome: codes with the top bit set are failures.
struct HResult {
  std::uint32_t code = 0;
  std::string message;  // the system's text for a failure; may be empty
  bool failed() const { return (code & 0x80000000u) != 0; }
};
inline HResult hr_ok() { return {}; }

namespace hr {
inline constexpr std::uint32_t kNeedMoreInput = 0xC00D6D72;    // MF_E_TRANSFORM_NEED_MORE_INPUT
inline constexpr std::uint32_t kStreamChange = 0xC00D6D61;     // MF_E_TRANSFORM_STREAM_CHANGE
inline constexpr std::uint32_t kNoInterface = 0x80004002;      // E_NOINTERFACE
inline constexpr std::uint32_t kClassNotRegistered = 0x80040154;  // REGDB_E_CLASSNOTREG
inline constexpr std::uint32_t kTimeout = 0x800705B4;          // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
inline constexpr std::uint32_t kNotImplemented = 0x80004001;   // E_NOTIMPL
inline constexpr std::uint32_t kFail = 0x80004005;             // E_FAIL
inline constexpr std::uint32_t kInvalidArgument = 0x80070057;  // E_INVALIDARG
inline constexpr std::uint32_t kInvalidRequest = 0xC00D36B2;   // MF_E_INVALIDREQUEST
inline constexpr std::uint32_t kInvalidMediaType = 0xC00D36B4;  // MF_E_INVALIDMEDIATYPE
inline constexpr std::uint32_t kNotAccepting = 0xC00D36B5;     // MF_E_NOTACCEPTING
inline constexpr std::uint32_t kAttributeNotFound = 0xC00D36E6;  // MF_E_ATTRIBUTENOTFOUND
inline constexpr std::uint32_t kTypeNotSet = 0xC00D6D60;       // MF_E_TRANSFORM_TYPE_NOT_SET
}  // namespace hr

enum class TransformAttribute { Async, AsyncUnlock, LowLatency };

enum class CodecProperty {
  RateControlMode,
  MeanBitRate,
  MaxBitRate,
  LowLatency,
  DefaultBPictureCount,
  RealTime,
  MaxNumRefFrame,
  QualityVsSpeed,
  ForceKeyFrame,
};

enum class VideoSubtype { H264, NV12 };

// A video media type; the major type is always video. Unset values are not set on the type.
struct VideoMediaType {
  VideoSubtype subtype = VideoSubtype::NV12;
  std::uint64_t frame_size = 0;  // width << 32 | height
  std::uint64_t frame_rate = 0;  // numerator << 32 | denominator
  std::optional<std::uint32_t> avg_bitrate;
  std::optional<std::uint32_t> interlace_mode;
  std::optional<std::uint32_t> mpeg2_profile;
  bool operator==(const VideoMediaType&) const = default;
};

enum class TransformMessage { BeginStreaming, StartOfStream };

inline constexpr std::uint32_t kOutputProvidesSamples = 0x100;  // MFT_OUTPUT_STREAM_PROVIDES_SAMPLES

struct OutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t cb_size = 0;
};

// A memory buffer of max length bytes.size() holding current_length valid bytes.
struct MediaBuffer {
  std::vector<std::uint8_t> bytes;
  std::size_t current_length = 0;
};

// Times in 100-ns units.
struct MediaSample {
  std::vector<MediaBuffer> buffers;
  std::uint64_t time = 0;
  std::uint64_t duration = 0;
  // An attribute of our own: the picture is the previous sample's, unchanged (a still
  // screen). A transform may answer it more cheaply; the system's transforms never see it.
  bool repeats_previous = false;
};

// The event types an asynchronous transform sends.
namespace transform_event {
inline constexpr std::uint32_t kNeedInput = 601;   // METransformNeedInput
inline constexpr std::uint32_t kHaveOutput = 602;  // METransformHaveOutput
}  // namespace transform_event

// The event queue of an unlocked asynchronous transform.
class TransformEvents {
 public:
  virtual ~TransformEvents() = default;
  // Waits at most `timeout` for the next event; a timeout gives hr::kTimeout.
  virtual HResult get_event(std::chrono::milliseconds timeout, std::uint32_t& event_type) = 0;
};

class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual HResult set_value(CodecProperty property, std::uint32_t value) = 0;  // VT_UI4
};

class H264Transform {
 public:
  virtual ~H264Transform() = default;
  virtual HResult get_attribute(TransformAttribute attribute, std::uint32_t& value) = 0;
  virtual HResult set_attribute(TransformAttribute attribute, std::uint32_t value) = 0;
  virtual HResult set_output_type(const VideoMediaType& type) = 0;  // stream 0, flags 0
  virtual HResult set_input_type(const VideoMediaType& type) = 0;   // stream 0, flags 0
  // Null when the transform has no such interface.
  virtual std::unique_ptr<CodecApi> codec_api() = 0;
  virtual std::unique_ptr<TransformEvents> event_generator() = 0;
  virtual HResult process_message(TransformMessage message) = 0;  // parameter 0
  virtual HResult get_output_stream_info(OutputStreamInfo& info) = 0;  // stream 0
  virtual HResult process_input(const MediaSample& sample) = 0;        // stream 0, flags 0
  // `sample` holds the caller's sample, or nothing when the transform provides its own;
  // on success it holds the output sample, or nothing when there is none.
  virtual HResult process_output(std::optional<MediaSample>& sample) = 0;
};

class TransformActivation {
 public:
  virtual ~TransformActivation() = default;
  virtual HResult activate(std::unique_ptr<H264Transform>& transform) = 0;
};

class MediaFoundation {
 public:
  virtual ~MediaFoundation() = default;
  virtual HResult startup() = 0;  // COM in the multithreaded apartment, then the framework
  // Hardware H.264 encoders taking NV12, in the system's order; entries may be null.
  virtual HResult enum_hardware_h264_encoders(std::vector<std::unique_ptr<TransformActivation>>& found) = 0;
  virtual HResult create_software_h264_encoder(std::unique_ptr<H264Transform>& transform) = 0;
};

// The process's framework (on Linux: the software transform only).
MediaFoundation& system_media_foundation();

}  // namespace quelbrin::platform
