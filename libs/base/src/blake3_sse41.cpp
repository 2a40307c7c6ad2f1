// BLAKE3 with SSE4.1: four inputs side by side. Built with -msse4.1 and only called when the
// processor has it.
#include <immintrin.h>

#include "blake3_lanes.h"

namespace corvane::blake3_detail {
namespace {

// The vector operations handed to hash_many_lanes as its template argument. Each vector holds four
// 32-bit words, and lane i belongs to input i from load_transposed through to store_transposed.
struct Sse41 {
  using type = __m128i;
  static constexpr std::size_t kLanes = 4;
  static type add(type a, type b) { return _mm_add_epi32(a, b); }
  static type xor_(type a, type b) { return _mm_xor_si128(a, b); }
  static type set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  // Rotates each word right. A rotation by whole bytes needs just one byte shuffle: with 2, 3, 0,
  // 1 the word 0x11223344 becomes 0x33441122.
  static type rot16(type x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  // Twelve bits are not a whole number of bytes, so two shifts are joined; their counts must add
  // up to 32.
  static type rot12(type x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static type rot8(type x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static type rot7(type x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
  static type loadu(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void storeu(void* p, type x) { _mm_storeu_si128(static_cast<__m128i*>(p), x); }

  // The 4 x 4 word transpose of x[0..3] into r[0..3].
  static void transpose(const type* x, type* r) {
    // t0 holds words 0 and 1 of x[0] and x[1] interleaved, t2 the same of x[2] and x[3]; their low
    // halves joined give word 0 of all four.
    const type t0 = _mm_unpacklo_epi32(x[0], x[1]);
    const type t1 = _mm_unpackhi_epi32(x[0], x[1]);
    const type t2 = _mm_unpacklo_epi32(x[2], x[3]);
    const type t3 = _mm_unpackhi_epi32(x[2], x[3]);
    r[0] = _mm_unpacklo_epi64(t0, t2);
    r[1] = _mm_unpackhi_epi64(t0, t2);
    r[2] = _mm_unpacklo_epi64(t1, t3);
    r[3] = _mm_unpackhi_epi64(t1, t3);
  }

  // Reads 64 bytes at `offset` from each of the four inputs, which need no alignment, so that m[w]
  // holds word w of all four. Group 2, for example, reads bytes 32 to 47 of the block and fills
  // m[8] to m[11].
  static void load_transposed(const std::uint8_t* const* inputs, std::size_t offset, type m[16]) {
#pragma GCC unroll 4
    for (std::size_t group = 0; group < 4; ++group) {
      const std::size_t at = offset + 16 * group;
      const type r[4] = {loadu(inputs[0] + at), loadu(inputs[1] + at), loadu(inputs[2] + at),
                         loadu(inputs[3] + at)};
      transpose(r, m + 4 * group);
    }
  }

  // Writes 128 bytes: input i gets the 32 bytes at 32 * i, words 0 to 3 from h[0..3] and words 4
  // to 7 from h[4..7].
  static void store_transposed(const type h[8], std::uint8_t* out) {
    type low[4];
    type high[4];
    transpose(h, low);
    transpose(h + 4, high);
    for (std::size_t i = 0; i < 4; ++i) {
      storeu(out + 32 * i, low[i]);
      storeu(out + 32 * i + 16, high[i]);
    }
  }
};

}  // namespace

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint32_t flags, std::uint32_t flags_start, std::uint32_t flags_end,
                     std::uint8_t* out) {
  hash_many_lanes<Sse41>(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                         flags_end, out, hash_many_portable);
}

}  // namespace corvane::blake3_detail
