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
