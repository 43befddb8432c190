#pragma once
// H.264 through Media Foundation style transforms: the first two links of the H.264 chain.
// The logic (types and properties set, BT.709 NV12 conversion, sample times, synchronous
// and asynchronous driving, Annex-B output) sits here; the transforms come from the
// platform layer (platform/h264_transform.hpp).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "encode/encoded.hpp"
#include "platform/h264_transform.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace quelbrin::encode {

struct MfEncoder;
// Releases the transform, its event generator when there is one, and its buffers.
void release_mf_encoder(MfEncoder* encoder) noexcept;
struct MfEncoderDeleter {
  void operator()(MfEncoder* e) const noexcept { release_mf_encoder(e); }
};
using MfEncoderPtr = std::unique_ptr<MfEncoder, MfEncoderDeleter>;

// Starts the transform framework once per process. An error only when this very call did
// the start and it failed; every other call succeeds, whatever the first start gave.
Status start_media_foundation_once();

// The first hardware H.264 transform that activates and sets up for the size, rate and
// bitrate. Nothing when none exists, or when its set-up failed (logged by this backend).
std::optional<MfEncoderPtr> open_mf_hardware_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                     std::uint32_t bitrate);

// The software H.264 transform, set up the same way; its error text is the caller's to log.
Result<MfEncoderPtr> open_mf_software_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                              std::uint32_t bitrate);

// `repeat`: `bgra` holds the very pixels of the last call (see `encode_frame`), so the NV12
// frame converted from them then is given again instead of being converted anew.
Result<EncodedBytes> mf_encode(MfEncoder& encoder, std::uint32_t width, std::uint32_t height,
                               std::span<const std::uint8_t> bgra, bool force_keyframe, bool repeat = false);

// Sets the mean bitrate in place; a refused set changes nothing, so the next frame retries.
Status mf_set_bitrate(MfEncoder& encoder, std::uint32_t bitrate);

// ---- The same steps against a given framework and clock (tests script both).

Status start_media_foundation_once(platform::MediaFoundation& mf, std::once_flag& once);
std::optional<MfEncoderPtr> open_mf_hardware_encoder(platform::MediaFoundation& mf, Clock& clock,
                                                     std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                     std::uint32_t bitrate);
Result<MfEncoderPtr> open_mf_software_encoder(platform::MediaFoundation& mf, Clock& clock, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);

// Configures `transform` (owned from here on) for NV12 in and H.264 out; on failure the
// transform is released and the error returned.
Result<MfEncoderPtr> mf_set_media_types(std::unique_ptr<platform::H264Transform> transform, bool hardware,
                                        Clock& clock, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                        std::uint32_t bitrate);

// How long an asynchronous transform may take, per frame, to ask for its next input.
inline constexpr std::chrono::milliseconds kAsyncEventBound{1000};

// The smaller of 2 × bitrate (saturating) and 8,000,000.
std::uint32_t mf_max_bitrate(std::uint32_t bitrate);

// How the transform frames its NAL units, known from the output type we set: the H.264
// subtype is a start-code byte stream; length prefixes would need rewriting. The output is
// never sniffed, since a length prefix can look like a start code.
enum class H264Framing { AnnexB, LengthPrefixed };
// Length-prefixed input becomes 00 00 00 01 + unit for each whole 4-byte big-endian
// length-prefixed unit; reading stops at a zero length or a unit cut short.
EncodedBytes to_annex_b(EncodedBytes bytes, H264Framing framing);

// "<system message> (0xXXXXXXXX)", or the code alone when there is no message.
std::string hresult_text(const platform::HResult& result);

}  // namespace quelbrin::encode
