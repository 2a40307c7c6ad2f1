// BLAKE3 with AVX-512: sixteen inputs side by side. Built with -mavx512f and only called when
// the processor has it.
#include <immintrin.h>

#include "blake3_lanes.h"

namespace corvane::blake3_detail {
namespace {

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

  // The 16 x 16 word transpose with immediate shuffles only: no index vectors to keep in
  // registers, which the rounds need for their state.
  static void load_transposed(const std::uint8_t* const* inputs, std::size_t offset, type m[16]) {
    // v[k][s]: block j holds word 4j + s of lanes 4k..4k + 3.
    type v[4][4];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
      const type x[4] = {loadu(inputs[4 * k] + offset), loadu(inputs[4 * k + 1] + offset),
                         loadu(inputs[4 * k + 2] + offset), loadu(inputs[4 * k + 3] + offset)};
      transpose_blocks(x, v[k]);
    }
#pragma GCC unroll 4
    for (std::size_t s = 0; s < 4; ++s) {
      const type low01 = blocks<0x44>(v[0][s], v[1][s]);
      const type high01 = blocks<0xEE>(v[0][s], v[1][s]);
      const type low23 = blocks<0x44>(v[2][s], v[3][s]);
      const type high23 = blocks<0xEE>(v[2][s], v[3][s]);
      m[s] = blocks<0x88>(low01, low23);
      m[4 + s] = blocks<0xDD>(low01, low23);
      m[8 + s] = blocks<0x88>(high01, high23);
      m[12 + s] = blocks<0xDD>(high01, high23);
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
