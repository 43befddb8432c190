#include "platform/linux/h264_still.hpp"

#include <algorithm>

namespace quelbrin::platform::h264 {

namespace {

constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
// The slice header fields up to the picture order count fit in far fewer bytes.
constexpr std::size_t kHeaderPrefix = 48;

// Reads bits MSB first; a read past the end gives zeros and clears ok().
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  unsigned bit() {
    if (pos_ >= data_.size() * 8) {
      ok_ = false;
      return 0;
    }
    const unsigned b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  std::uint32_t u(unsigned n) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  std::uint32_t ue() {
    unsigned zeros = 0;
    while (bit() == 0) {
      if (!ok_ || ++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + u(zeros));
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1u) != 0 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }
  std::size_t pos() const { return pos_; }
  bool ok() const { return ok_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

class BitWriter {
 public:
  void bit(unsigned b) {
    acc_ = static_cast<std::uint8_t>((acc_ << 1) | (b & 1u));
    if (++count_ == 8) {
      bytes_.push_back(acc_);
      acc_ = 0;
      count_ = 0;
    }
  }
  void u(std::uint32_t v, unsigned n) {
    for (unsigned i = n; i > 0; --i) bit((v >> (i - 1)) & 1u);
  }
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    for (unsigned i = 0; i < len; ++i) bit(0);
    for (unsigned i = len + 1; i > 0; --i) bit(static_cast<unsigned>((x >> (i - 1)) & 1u));
  }
  void se(std::int32_t v) { ue(v <= 0 ? static_cast<std::uint32_t>(-std::int64_t{v} * 2) : static_cast<std::uint32_t>(v) * 2 - 1); }
  // rbsp_trailing_bits: the stop bit, then zeros to the byte's end.
  std::vector<std::uint8_t> finish() {
    bit(1);
    while (count_ != 0) bit(0);
    return std::move(bytes_);
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint8_t acc_ = 0;
  unsigned count_ = 0;
};

void write_bits(std::vector<std::uint8_t>& rbsp, std::size_t pos, std::uint32_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i, ++pos) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (pos % 8));
    if (((value >> (n - 1 - i)) & 1u) != 0) {
      rbsp[pos / 8] |= mask;
    } else {
      rbsp[pos / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

void append_nal(std::vector<std::uint8_t>& out, std::uint8_t header, std::span<const std::uint8_t> payload) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.push_back(header);
  out.insert(out.end(), payload.begin(), payload.end());
}

bool high_profile_syntax(unsigned profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
  unsigned zeros = 0;
  for (const std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // A payload may not end in a zero byte (only cabac_zero_words do).
  if (!out.empty() && out.back() == 0) out.push_back(3);
  return out;
}

std::vector<std::uint8_t> unescape_rbsp(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  unsigned zeros = 0;
  for (const std::uint8_t b : payload) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<NalUnit> split_annex_b(std::span<const std::uint8_t> stream) {
  std::vector<NalUnit> units;
  const std::size_t n = stream.size();
  std::size_t i = 0;
  auto start_code_at = [&](std::size_t k) { return k + 3 <= n && stream[k] == 0 && stream[k + 1] == 0 && stream[k + 2] == 1; };
  while (i < n && !start_code_at(i)) ++i;
  while (i < n) {
    const std::size_t begin = i + 3;
    std::size_t end = begin;
    while (end < n && !start_code_at(end)) ++end;
    std::size_t last = end;
    // The zero before a four-byte start code belongs to it, not to this unit.
    while (end < n && last > begin && stream[last - 1] == 0) --last;
    if (last > begin) {
      units.push_back(NalUnit{begin, last - begin, stream[begin] & 0x1F, (stream[begin] >> 5) & 3});
    }
    i = end;
  }
  return units;
}

std::optional<StillPictures::Sps> StillPictures::parse_sps(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  const unsigned profile = r.u(8);
  r.u(16);  // constraint flags, level
  Sps s;
  s.id = r.ue();
  if (high_profile_syntax(profile)) {
    const std::uint32_t chroma_format = r.ue();
    if (chroma_format == 3 && r.bit() != 0) return std::nullopt;  // separate colour planes
    r.ue();                                                        // bit depths
    r.ue();
    r.bit();                                  // lossless transform bypass
    if (r.bit() != 0) return std::nullopt;    // scaling matrices: not written here
  }
  s.log2_max_frame_num = r.ue() + 4;
  if (r.ue() != 0) return std::nullopt;  // only explicit order counts allow runs of non-reference pictures
  s.log2_max_poc_lsb = r.ue() + 4;
  r.ue();   // reference frames
  r.bit();  // gaps in frame numbers
  const std::uint32_t width_mbs = r.ue() + 1;
  const std::uint32_t height_mbs = r.ue() + 1;
  const bool frames_only = r.bit() != 0;
  if (!r.ok() || !frames_only || s.id > 31 || s.log2_max_frame_num > 16 || s.log2_max_poc_lsb > 16) return std::nullopt;
  if (width_mbs > 1024 || height_mbs > 1024) return std::nullopt;
  s.mbs = width_mbs * height_mbs;
  return s;
}

std::optional<StillPictures::Pps> StillPictures::parse_pps(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  Pps p;
  p.id = r.ue();
  p.sps_id = r.ue();
  p.cabac = r.bit() != 0;
  p.bottom_field_poc = r.bit() != 0;
  if (r.ue() != 0) return std::nullopt;  // slice groups
  r.ue();                                // default reference counts
  r.ue();
  if (r.bit() != 0) return std::nullopt;  // weighted prediction
  r.u(2);
  r.se();  // initial QP, QS, chroma offset
  r.se();
  r.se();
  p.deblocking_control = r.bit() != 0;
  r.bit();  // constrained intra prediction
  p.redundant_pic_cnt = r.bit() != 0;
  if (!r.ok() || p.id > 255 || p.sps_id > 31) return std::nullopt;
  return p;
}

std::optional<StillPictures::SliceHead> StillPictures::read_slice_head(std::span<const std::uint8_t> payload,
                                                                      bool idr) const {
  const std::vector<std::uint8_t> prefix = unescape_rbsp(payload.first(std::min(payload.size(), kHeaderPrefix)));
  BitReader r(prefix);
  r.ue();  // first macroblock
  r.ue();  // slice type
  const std::uint32_t pps_id = r.ue();
  if (!sps_ || !pps_ || pps_id != pps_->id || pps_->sps_id != sps_->id) return std::nullopt;
  SliceHead head;
  head.frame_num = r.u(sps_->log2_max_frame_num);
  if (idr) r.ue();
  head.poc_pos = r.pos();
  head.poc = r.u(sps_->log2_max_poc_lsb);
  if (!r.ok()) return std::nullopt;
  return head;
}

void StillPictures::follow(std::vector<std::uint8_t>& access_unit) {
  const std::vector<NalUnit> units = split_annex_b(access_unit);
  const bool idr = std::any_of(units.begin(), units.end(), [](const NalUnit& u) { return u.type == kNalIdr; });
  const bool own_pps = std::any_of(units.begin(), units.end(), [](const NalUnit& u) { return u.type == kNalPps; });
  if (idr) next_poc_ = 0;

  // Built only when something changes: the unit's bytes up to `copied`, then what replaces
  // or goes before the unit at hand. Most units pass as they came.
  std::vector<std::uint8_t> out;
  std::size_t copied = 0;
  bool changed = false;
  auto copy_to = [&](std::size_t end) {
    if (!changed) out.reserve(access_unit.size() + 64);
    changed = true;
    out.insert(out.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(copied),
               access_unit.begin() + static_cast<std::ptrdiff_t>(end));
    copied = end;
  };
  bool slices = false;
  for (const NalUnit& u : units) {
    const std::uint8_t* nal = access_unit.data() + u.offset;
    const std::span<const std::uint8_t> payload(nal + 1, u.size - 1);
    const std::size_t start_code = u.offset - 3;  // its last three bytes
    if (u.type == kNalSps) {
      sps_ = parse_sps(unescape_rbsp(payload));
      if (!sps_) usable_ = false;
    } else if (u.type == kNalPps) {
      pps_ = parse_pps(unescape_rbsp(payload));
      if (pps_) {
        pps_->nal.assign(nal, nal + u.size);
        if (pps_->cabac) pps_->cavlc_twin = cavlc_twin(*pps_);
      } else {
        usable_ = false;
      }
    } else if (u.type == kNalSlice || u.type == kNalIdr) {
      const bool first = !slices;
      slices = true;
      if (first) {
        if (idr) usable_ = sps_ && pps_ && pps_->sps_id == sps_->id;
        if (resend_pps_ && !own_pps && pps_) {
          copy_to(start_code);
          append_nal(out, pps_->nal[0], std::span(pps_->nal).subspan(1));
        }
      }
      if (!usable_) continue;
      const std::optional<SliceHead> head = read_slice_head(payload, u.type == kNalIdr);
      if (!head) {
        usable_ = false;
        continue;
      }
      if (first && u.ref_idc != 0) ref_frame_num_ = head->frame_num;
      const std::uint32_t want = next_poc_ & sps_->poc_mask();
      if (head->poc != want) {
        std::vector<std::uint8_t> rbsp = unescape_rbsp(payload);
        write_bits(rbsp, head->poc_pos, want, sps_->log2_max_poc_lsb);
        copy_to(start_code);
        append_nal(out, nal[0], escape_rbsp(rbsp));
        copied = u.offset + u.size;
      }
    }
  }
  if (slices) {
    next_poc_ += 2;
    run_ = 0;
    resend_pps_ = false;
  }
  if (changed) {
    copy_to(access_unit.size());
    access_unit = std::move(out);
  }
}

bool StillPictures::can_repeat() const { return usable_ && sps_ && pps_ && run_ < kMaxRun; }

std::vector<std::uint8_t> StillPictures::cavlc_twin(const Pps& pps) {
  BitWriter w;
  w.ue(twin_id(pps));
  w.ue(pps.sps_id);
  w.bit(0);  // CAVLC
  w.bit(0);  // no bottom field order count
  w.ue(0);   // one slice group
  w.ue(0);   // one reference by default, in each list
  w.ue(0);
  w.bit(0);  // no weighted prediction
  w.u(0, 2);
  w.se(0);   // initial QP, QS, chroma offset
  w.se(0);
  w.se(0);
  w.bit(1);  // the slice says how it is deblocked
  w.bit(0);  // no constrained intra prediction
  w.bit(0);  // no redundant pictures
  std::vector<std::uint8_t> nal;
  append_nal(nal, 0x68, escape_rbsp(w.finish()));  // nal_ref_idc 3, type 8
  return nal;
}

std::vector<std::uint8_t> StillPictures::repeat() {
  if (!can_repeat()) return {};
  std::vector<std::uint8_t> out;
  // The encoder's set serves when it is CAVLC; a CABAC set gets a CAVLC one beside it.
  const bool own = pps_->cabac;
  const unsigned pps_id = own ? twin_id(*pps_) : pps_->id;
  if (own) out = pps_->cavlc_twin;

  BitWriter w;
  w.ue(0);       // first macroblock
  w.ue(5);       // P, as every slice of the picture
  w.ue(pps_id);
  w.u((ref_frame_num_ + 1) & ((1u << sps_->log2_max_frame_num) - 1), sps_->log2_max_frame_num);
  w.u(next_poc_ & sps_->poc_mask(), sps_->log2_max_poc_lsb);
  if (!own && pps_->bottom_field_poc) w.se(0);
  if (!own && pps_->redundant_pic_cnt) w.ue(0);
  w.bit(0);  // the default reference count
  w.bit(0);  // the reference list as it is
  w.se(0);   // the picture's QP: nothing is coded at it
  if (own || pps_->deblocking_control) w.ue(1);  // nothing to deblock
  w.ue(sps_->mbs);  // every macroblock skipped
  append_nal(out, 0x01, escape_rbsp(w.finish()));  // nal_ref_idc 0, type 1

  next_poc_ += 2;
  ++run_;
  if (own) resend_pps_ = true;
  return out;
}

}  // namespace quelbrin::platform::h264
