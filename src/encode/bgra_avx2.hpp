#pragma once
// Building blocks of the BGRA-to-YUV rows written by hand for AVX2 (x86-64 only). Every
// function here runs AVX2 instructions: callers check the processor first.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

namespace quelbrin::encode::avx2 {

#define QUELBRIN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The weights of one BGRA pixel, in its byte order (alpha weighs 0), for every pixel of a
// vector: the signed operand of a byte multiply-add.
QUELBRIN_AVX2 __m256i pixel_weights(int b, int g, int r) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(b) & 0xff) |
                                            ((static_cast<std::uint32_t>(g) & 0xff) << 8) |
                                            ((static_cast<std::uint32_t>(r) & 0xff) << 16)));
}

QUELBRIN_AVX2 __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// A pack of two vectors of 16-bit results interleaves them by 128-bit lane; this puts the
// eight groups of four bytes back in pixel order.
QUELBRIN_AVX2 __m256i pixel_order(__m256i packed) {
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Per-channel sums of the four pixels of each 2 × 2 block in 8 columns of two rows, as
// 16-bit lanes: blocks 0 and 1 in the low 128 bits, 2 and 3 in the high, 4 channels each.
QUELBRIN_AVX2 __m256i block_sums(const std::uint8_t* s0, const std::uint8_t* s1) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = load(s0);
  const __m256i c = load(s1);
  // Columns summed over the two rows: pixels 0, 1 (lo) and 2, 3 (hi) of each lane.
  const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(c, zero));
  const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(c, zero));
  return _mm256_add_epi16(_mm256_unpacklo_epi64(lo, hi), _mm256_unpackhi_epi64(lo, hi));
}

// Cb and Cr of 8 blocks as 16-bit lanes, Cb of blocks 0 1 4 5 then Cr of 0 1 4 5 in the low
// 128 bits, the same of blocks 2 3 6 7 in the high: as bytes in block order, Cb 0..7 then
// Cr 0..7 (planar) or Cb Cr pairs (NV12).
template <bool Interleaved>
QUELBRIN_AVX2 __m128i chroma_bytes(__m256i cbcr) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(cbcr, cbcr), 0xD8);
  const __m128i order = Interleaved ? _mm_setr_epi8(0, 4, 1, 5, 8, 12, 9, 13, 2, 6, 3, 7, 10, 14, 11, 15)
                                    : _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  return _mm_shuffle_epi8(_mm256_castsi256_si128(packed), order);
}

#undef QUELBRIN_AVX2

}  // namespace quelbrin::encode::avx2
#endif
