// Shared pieces of the BLAKE3 implementation: constants, the portable compression and the
// "hash many" kernels that compress several inputs side by side, one per SIMD lane.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::blake3_detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint32_t kChunkStart = 1u << 0;
inline constexpr std::uint32_t kChunkEnd = 1u << 1;
inline constexpr std::uint32_t kParent = 1u << 2;
inline constexpr std::uint32_t kRoot = 1u << 3;
inline constexpr std::uint32_t kKeyedHash = 1u << 4;

// The message word order of each of the seven rounds (the permutation applied repeatedly).
inline constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// The compression function; `out` receives all 16 words of the final state.
void compress(const std::uint32_t cv[8], const std::uint8_t* block, std::uint64_t counter,
              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]);

// Compresses `num_inputs` inputs of `blocks` whole blocks each under the same key words and
// writes each input's 32-byte chaining value to `out` (input i at out + 32 * i). Input i uses
// the counter `counter + i` when `increment_counter` is set and `counter` otherwise; the first
// block of every input adds `flags_start` to `flags`, the last adds `flags_end`.
using HashMany = void(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint32_t flags, std::uint32_t flags_start, std::uint32_t flags_end,
                      std::uint8_t* out);

// One per instruction set; each SIMD one hands the inputs that do not fill its lanes to the
// next narrower one.
HashMany hash_many_portable;
HashMany hash_many_sse41;
HashMany hash_many_avx2;
HashMany hash_many_avx512;

}  // namespace corvane::blake3_detail
