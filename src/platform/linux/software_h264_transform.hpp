#pragma once
// The software H.264 encoder transform of Linux desktops, in the place the system's own
// software H.264 transform has on Windows: a synchronous transform that takes NV12 and
// gives an Annex-B byte stream, over OpenH264 in its real-time camera mode with one slice
// and one thread per core (up to four).
//
// It accepts what the Media Foundation encoder sets up and nothing it cannot honour:
//   output type  H.264, even sides from 16 up to 3840 x 2160 (either orientation), a frame rate,
//                progressive, Baseline (66, CAVLC), Main (77) or High (100) with CABAC
//   input type   NV12 of the output's size and rate, set after the output type
//   properties   rate control CBR (0) or low-delay VBR (4), mean and maximum bitrate,
//                low latency and real time (it is both anyway), no B-pictures, 1..16
//                reference frames, quality against speed (below 50 the fastest search,
//                below 80 the medium one, above that the best), a forced keyframe
// The mean and maximum bitrate change in place while streaming, without a new IDR; every
// other property and both types are fixed once streaming has begun. A sample that repeats the
// previous one is answered with a skipped picture of its own (platform/linux/h264_still.hpp)
// instead of a new encoding, but for the refinement: once a picture has stood still for
// `kRefineAfterRepeats` repeats, OpenH264 codes it again, and again, until a pass of it costs
// no more than a frame's share of the bitrate. The output holds the mean bitrate over time
// (platform/linux/h264_output_budget.hpp): a picture it has no room for is not coded, and a
// changed picture too large for a narrow link's queue is coded again coarser.
#include <cstdint>
#include <memory>

#include "platform/h264_transform.hpp"
#include "util/clock.hpp"

namespace quelbrin::platform {

// Slices and encoder threads: one per core, at most four. Four already keep up with a
// 60 fps 1080p source with this engine and these settings; more would only take cores
// from capture and from the desktop's own programs.
unsigned software_h264_threads();

// 150 ms at the capture's lowest rate of 40 fps, 100 ms at 60.
inline constexpr std::uint32_t kRefineAfterRepeats = 6;

// `clock` times the output budget.
std::unique_ptr<H264Transform> make_software_h264_transform(unsigned threads, Clock& clock = real_clock());

// The Linux framework: no hardware transform to enumerate; the software transform above,
// unless `software_transform` is false, when its class answers "not registered" as on a
// machine without it.
std::unique_ptr<MediaFoundation> make_linux_media_foundation(bool software_transform);

}  // namespace quelbrin::platform
