// BLAKE3 with AVX2: eight inputs side by side. Built with -mavx2 and only called when the
// processor has it.
#include <immintrin.h>

#include "blake3_lanes.h"

namespace corvane::blake3_detail {
namespace {

// Supplies the 32-bit lane arithmetic, rotations and transposes that the shared lane templates
// need to run eight compressions at once. Message blocks enter through load_transposed, which
// turns eight rows of consecutive words into vectors holding one word position each. The rounds
// then work on whole vectors, and store_transposed turns the chaining values back into one 32-byte
// row per input. Nothing here keeps state between calls.
struct Avx2 {
  using type = __m256i;
  static constexpr std::size_t kLanes = 8;
  static type add(type a, type b) { return _mm256_add_epi32(a, b); }
  static type xor_(type a, type b) { return _mm256_xor_si256(a, b); }
  static type set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  // The byte shuffle works within each 128-bit half, so the index pattern appears twice. Each
  // group of four indices rotates one word: 2, 3, 0, 1 swaps its 16-bit halves.
  static type rot16(type x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                                   0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  // AVX2 has no 32-bit rotate instruction, so two shifts whose counts add up to 32 are combined;
  // 12 is not a whole number of bytes, which rules out the shuffle.
  static type rot12(type x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static type rot8(type x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                                   3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static type rot7(type x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
  static type loadu(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void storeu(void* p, type x) { _mm256_storeu_si256(static_cast<__m256i*>(p), x); }

  // The 8 x 8 word transpose of r[0..7] into w[0..7].
  static void transpose(const type* r, type* w) {
    // Unpacks stay inside 128-bit halves: t0 holds words 0 and 1 of rows 0 and 1 in its low half,
    // words 4 and 5 in its high half.
    const type t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const type t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const type t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const type t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const type t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const type t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const type t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const type t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // Now u0 holds word 0 of rows 0..3 below and word 4 above; u4 holds the same for rows 4..7.
    const type u0 = _mm256_unpacklo_epi64(t0, t2);
    const type u1 = _mm256_unpackhi_epi64(t0, t2);
    const type u2 = _mm256_unpacklo_epi64(t1, t3);
    const type u3 = _mm256_unpackhi_epi64(t1, t3);
    const type u4 = _mm256_unpacklo_epi64(t4, t6);
    const type u5 = _mm256_unpackhi_epi64(t4, t6);
    const type u6 = _mm256_unpacklo_epi64(t5, t7);
    const type u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the two low halves, giving word 0 of all eight rows; 0x31 below joins the high
    // halves, giving word 4.
    w[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    w[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    w[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    w[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    w[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    w[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    w[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    w[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
  }

  static void load_transposed(const std::uint8_t* const* inputs, std::size_t offset, type m[16]) {
#pragma GCC unroll 2
    for (std::size_t half = 0; half < 2; ++half) {
      // A 64-byte block spans two vectors per input: with offset 64, the second pass reads from
      // byte 96 and fills m[8..15].
      const std::size_t at = offset + 32 * half;
      type r[8];
#pragma GCC unroll 8
      for (std::size_t i = 0; i < 8; ++i) r[i] = loadu(inputs[i] + at);
      transpose(r, m + 8 * half);
    }
  }

  static void store_transposed(const type h[8], std::uint8_t* out) {
    type w[8];
    // Transposing again makes w[i] the eight words of lane i, in order.
    transpose(h, w);
    for (std::size_t i = 0; i < 8; ++i) storeu(out + 32 * i, w[i]);
  }
};

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint32_t flags, std::uint32_t flags_start, std::uint32_t flags_end,
                    std::uint8_t* out) {
  // Of 21 inputs, 16 fill two groups and the other 5 a padded third; of 18, the last 2 go to
  // hash_many_sse41.
  hash_many_lanes<Avx2>(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                        flags_end, out, hash_many_sse41);
}

}  // namespace corvane::blake3_detail
