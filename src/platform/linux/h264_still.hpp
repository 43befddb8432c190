#pragma once
// Pictures that show the last one again, written without the encoder.
//
// A still screen still goes out at the frame rate, and OpenH264 spends nearly a full frame's
// time on each unchanged picture (its camera mode searches every macroblock). Once the picture
// has settled, the transform answers a repeat with a picture of its own instead: one slice,
// every macroblock skipped, not a reference, a few dozen bytes. A decoder shows its reference
// again, bit for bit.
//
// To write one it follows the encoder's stream: the parameter sets (the repeat's slice is
// CAVLC; where the encoder's picture parameter set is CABAC, the repeat carries a CAVLC set of
// its own under another id), the last reference picture's frame number, and the picture order:
// each picture, the encoder's and ours, counts two on from the last (zero at an IDR), so the
// encoder's slices after a repeat are renumbered in place. After repeats the encoder's own
// parameter set goes out again before its next picture, so the last set a receiver has seen is
// always the one the next picture uses.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quelbrin::platform::h264 {

// Emulation prevention: RBSP to NAL payload and back.
std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp);
std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> payload);

// One NAL unit of an Annex-B stream: the bytes after its start code.
struct NalUnit {
  std::size_t offset = 0;  // of the header byte
  std::size_t size = 0;
  int type = 0;
  int ref_idc = 0;
};
std::vector<NalUnit> split_annex_b(std::span<const std::uint8_t> stream);

class StillPictures {
 public:
  // Follows one access unit of the encoder (Annex B) and rewrites it in place where the
  // picture order needs it. A stream it cannot follow (parameters or syntax it does not
  // write) stops the repeats until the next IDR it can.
  void follow(std::vector<std::uint8_t>& access_unit);

  // Whether a repeat can be written now: after an IDR it understood, and while the run of
  // repeats since the encoder's last picture stays short of the order count's range.
  bool can_repeat() const;

  // An access unit (Annex B) that shows the last picture again; empty when `can_repeat()`
  // is false.
  std::vector<std::uint8_t> repeat();

  // A run of repeats is kept well inside the picture order count's half range, which the
  // decoder needs to order a repeat after the reference it follows.
  static constexpr unsigned kMaxRun = 1024;

 private:
  struct Sps {
    unsigned id = 0;
    unsigned log2_max_frame_num = 0;
    unsigned log2_max_poc_lsb = 0;
    unsigned mbs = 0;  // macroblocks in a picture
    std::uint32_t poc_mask() const { return (std::uint32_t{1} << log2_max_poc_lsb) - 1; }
  };
  struct Pps {
    unsigned id = 0;
    unsigned sps_id = 0;
    bool cabac = false;
    bool bottom_field_poc = false;
    bool deblocking_control = false;
    bool redundant_pic_cnt = false;
    std::vector<std::uint8_t> nal;         // as it came, after the start code
    std::vector<std::uint8_t> cavlc_twin;  // for a CABAC set: the repeats' own, with its start code
  };
  struct SliceHead {
    std::uint32_t frame_num = 0;
    std::uint32_t poc = 0;
    std::size_t poc_pos = 0;  // in bits, into the unescaped payload
  };

  static std::optional<Sps> parse_sps(std::span<const std::uint8_t> rbsp);
  static std::optional<Pps> parse_pps(std::span<const std::uint8_t> rbsp);
  // The header fields up to the order count, of a slice of the followed parameter sets.
  std::optional<SliceHead> read_slice_head(std::span<const std::uint8_t> payload, bool idr) const;
  static unsigned twin_id(const Pps& pps) { return (pps.id + 1) % 256; }
  static std::vector<std::uint8_t> cavlc_twin(const Pps& pps);

  std::optional<Sps> sps_;
  std::optional<Pps> pps_;
  bool usable_ = false;
  unsigned ref_frame_num_ = 0;  // of the last reference picture
  std::uint32_t next_poc_ = 0;  // the order count the next picture gets
  unsigned run_ = 0;
  bool resend_pps_ = false;
};

}  // namespace quelbrin::platform::h264
