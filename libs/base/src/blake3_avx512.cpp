// BLAKE3 with AVX-512: sixteen inputs side by side. Built with -mavx512f and only called when
// the processor has it.
#include <immintrin.h>

#include "blake3_lanes.h"

namespace corvane::blake3_detail {
namespace {

// Index vectors of the 16x16 word transpose: the stage for bit b swaps the off-diagonal b x b
// blocks of every 2b x 2b block, taking words from the row pair (i, i + b).
struct TransposeIndex {
  alignas(64) std::uint32_t low[4][16];
  alignas(64) std::uint32_t high[4][16];
};

constexpr TransposeIndex make_transpose_index() {
  TransposeIndex index{};
  for (std::uint32_t stage = 0; stage < 4; ++stage) {
    const std::uint32_t b = 1u << stage;
    for (std::uint32_t j = 0; j < 16; ++j) {
      const bool set = (j & b) != 0;
      index.low[stage][j] = set ? 16 + j - b : j;
      index.high[stage][j] = set ? 16 + j : j + b;
    }
  }
  return index;
}

constexpr TransposeIndex kTransposeIndex = make_transpose_index();

struct Avx512 {
  using type = __m512i;
  static constexpr std::size_t kLanes = 16;
  static type add(type a, type b) { return _mm512_add_epi32(a, b); }
  static type xor_(type a, type b) { return _mm512_xor_si512(a, b); }
  static type set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  // The full-mask form: GCC 12 warns about the undefined pass-through of _mm512_ror_epi32.
  template <int N>
  static type ror(type x) {
    return _mm512_maskz_ror_epi32(static_cast<__mmask16>(0xFFFF), x, N);
  }
  static type rot16(type x) { return ror<16>(x); }
  static type rot12(type x) { return ror<12>(x); }
  static type rot8(type x) { return ror<8>(x); }
  static type rot7(type x) { return ror<7>(x); }
  static type loadu(const void* p) { return _mm512_loadu_si512(p); }
  static void storeu(void* p, type x) { _mm512_storeu_si512(p, x); }

  static void load_transposed(const std::uint8_t* const* inputs, std::size_t offset, type m[16]) {
    // Unrolled, so that the sixteen rows stay in registers.
#pragma GCC unroll 16
    for (std::size_t i = 0; i < 16; ++i) m[i] = loadu(inputs[i] + offset);
#pragma GCC unroll 4
    for (std::size_t stage = 0; stage < 4; ++stage) {
      const std::size_t b = std::size_t{1} << stage;
      const type low = _mm512_load_si512(kTransposeIndex.low[stage]);
      const type high = _mm512_load_si512(kTransposeIndex.high[stage]);
#pragma GCC unroll 16
      for (std::size_t i = 0; i < 16; ++i) {
        if ((i & b) != 0) continue;
        const type a = m[i];
        const type c = m[i + b];
        m[i] = _mm512_permutex2var_epi32(a, low, c);
        m[i + b] = _mm512_permutex2var_epi32(a, high, c);
      }
    }
  }

  // The 4 x 4 word transpose inside each 128-bit block of x[0..3]; the full-mask forms, as above.
  static void transpose_blocks(const type* x, type* r) {
    constexpr auto all16 = static_cast<__mmask16>(0xFFFF);
    constexpr auto all8 = static_cast<__mmask8>(0xFF);
    const type t0 = _mm512_maskz_unpacklo_epi32(all16, x[0], x[1]);
    const type t1 = _mm512_maskz_unpackhi_epi32(all16, x[0], x[1]);
    const type t2 = _mm512_maskz_unpacklo_epi32(all16, x[2], x[3]);
    const type t3 = _mm512_maskz_unpackhi_epi32(all16, x[2], x[3]);
    r[0] = _mm512_maskz_unpacklo_epi64(all8, t0, t2);
    r[1] = _mm512_maskz_unpackhi_epi64(all8, t0, t2);
    r[2] = _mm512_maskz_unpacklo_epi64(all8, t1, t3);
    r[3] = _mm512_maskz_unpackhi_epi64(all8, t1, t3);
  }

  // Blocks of a and b picked by `imm` (as _mm512_shuffle_i32x4).
  template <int imm>
  static type blocks(type a, type b) {
    return _mm512_maskz_shuffle_i32x4(static_cast<__mmask16>(0xFFFF), a, b, imm);
  }

  static void store_transposed(const type h[8], std::uint8_t* out) {
    // a[r] (b[r]): block j holds words 0..3 (4..7) of lane 4j + r.
    type a[4];
    type b[4];
    transpose_blocks(h, a);
    transpose_blocks(h + 4, b);
    // low[r] = a0 a1 b0 b1, high[r] = a2 a3 b2 b3 (blocks).
    type low[4];
    type high[4];
    for (int r = 0; r < 4; ++r) {
      low[r] = blocks<0x44>(a[r], b[r]);
      high[r] = blocks<0xEE>(a[r], b[r]);
    }
    // Lanes 4j + 2s and 4j + 2s + 1, one 64-byte store.
    for (int s = 0; s < 2; ++s) {
      storeu(out + 64 * (0 + s), blocks<0x88>(low[2 * s], low[2 * s + 1]));
      storeu(out + 64 * (2 + s), blocks<0xDD>(low[2 * s], low[2 * s + 1]));
      storeu(out + 64 * (4 + s), blocks<0x88>(high[2 * s], high[2 * s + 1]));
      storeu(out + 64 * (6 + s), blocks<0xDD>(high[2 * s], high[2 * s + 1]));
    }
  }
};

}  // namespace

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint32_t flags, std::uint32_t flags_start, std::uint32_t flags_end,
                      std::uint8_t* out) {
  hash_many_lanes<Avx512>(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                          flags_end, out, hash_many_avx2);
}

}  // namespace corvane::blake3_detail
