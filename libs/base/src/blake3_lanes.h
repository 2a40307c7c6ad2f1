// The BLAKE3 compression of N inputs at once, one input per SIMD lane ("transposed" form).
// Included only by the SIMD translation units, each of which supplies its vector type `V`:
//   using type; kLanes; add, xor_, set1, rot16, rot12, rot8, rot7, loadu, storeu;
//   load_transposed(inputs, offset, m): m[w] lane i = word w of the block at inputs[i] + offset;
//   store_transposed(h, out): the 8 words of lane i of h[0..7] to out + 32 * i.
// Every instantiation lives in its unit's anonymous namespace and is compiled with its flags.
// The round functions are always inlined: called, they would pass the state through memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "blake3_internal.h"

namespace corvane::blake3_detail {

// The message word goes in first: it does not wait on the previous step, so that each G function's
// chain of dependent instructions is one addition shorter.
template <class V>
[[gnu::always_inline]] inline void g_lanes(typename V::type* v, int a, int b, int c, int d,
                                           typename V::type x, typename V::type y) {
  v[a] = V::add(V::add(v[a], x), v[b]);
  v[d] = V::rot16(V::xor_(v[d], v[a]));
  v[c] = V::add(v[c], v[d]);
  v[b] = V::rot12(V::xor_(v[b], v[c]));
  v[a] = V::add(V::add(v[a], y), v[b]);
  v[d] = V::rot8(V::xor_(v[d], v[a]));
  v[c] = V::add(v[c], v[d]);
  v[b] = V::rot7(V::xor_(v[b], v[c]));
}

template <class V, std::size_t R>
[[gnu::always_inline]] inline void round_lanes(typename V::type* v, const typename V::type* m) {
  constexpr const std::uint8_t* s = kSchedule[R];
  g_lanes<V>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g_lanes<V>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g_lanes<V>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g_lanes<V>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g_lanes<V>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g_lanes<V>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g_lanes<V>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g_lanes<V>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <class V, std::size_t... R>
[[gnu::always_inline]] inline void rounds(typename V::type* v, const typename V::type* m,
                                          std::index_sequence<R...>) {
  (round_lanes<V, R>(v, m), ...);
}

// One block's compression in every lane: `h` holds the chaining values before and after it;
// `during` runs after the first round. The rounds leave the processor idle between dependent
// instructions, and the loads and shuffles of the next message given to `during` fill those
// gaps instead of stalling the start of the next block.
template <class V, class During>
[[gnu::always_inline]] inline void compress_lanes(typename V::type* h, const typename V::type* message,
                                                  typename V::type low, typename V::type high,
                                                  std::uint32_t block_flags, During during) {
  using T = typename V::type;
  T v[16] = {h[0],
             h[1],
             h[2],
             h[3],
             h[4],
             h[5],
             h[6],
             h[7],
             V::set1(kIv[0]),
             V::set1(kIv[1]),
             V::set1(kIv[2]),
             V::set1(kIv[3]),
             low,
             high,
             V::set1(static_cast<std::uint32_t>(kBlockLen)),
             V::set1(block_flags)};
  round_lanes<V, 0>(v, message);
  during();
  rounds<V>(v, message, std::index_sequence<1, 2, 3, 4, 5, 6>{});
  // Unrolled: as a loop it keeps the state in memory, and every step of the rounds stores to it.
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) h[i] = V::xor_(v[i], v[i + 8]);
}

template <class V>
[[gnu::always_inline]] inline void set_key(typename V::type* h, const std::uint32_t key[8]) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) h[i] = V::set1(key[i]);
}

// Compresses V::kLanes inputs of `blocks` blocks each (see HashMany); `next_inputs`, when
// given, are the next group's, fetched into the cache meanwhile.
template <class V>
void hash_lanes(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint32_t flags, std::uint32_t flags_start,
                std::uint32_t flags_end, std::uint8_t* out, const std::uint8_t* const* next_inputs) {
  using T = typename V::type;
  constexpr std::size_t n = V::kLanes;
  T h[8];
  set_key<V>(h, key);
  alignas(64) std::uint32_t counter_low[n];
  alignas(64) std::uint32_t counter_high[n];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t c = counter + (increment_counter ? i : 0);
    counter_low[i] = static_cast<std::uint32_t>(c);
    counter_high[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const T low = V::loadu(counter_low);
  const T high = V::loadu(counter_high);
  std::uint32_t block_flags = flags | flags_start;
  // Each block's message is loaded and transposed during the block before.
  T m[2][16];
  V::load_transposed(inputs, 0, m[0]);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    compress_lanes<V>(h, m[b % 2], low, high, block_flags, [&] {
      if (b + 1 < blocks) V::load_transposed(inputs, (b + 1) * kBlockLen, m[(b + 1) % 2]);
      // With one stream per lane the hardware prefetcher falls behind: while this group is
      // compressed, the next group's inputs are fetched, one block per lane and step.
      if (next_inputs != nullptr) {
        for (std::size_t i = 0; i < n; ++i) __builtin_prefetch(next_inputs[i] + b * kBlockLen);
      }
    });
    block_flags = flags;
  }
  V::store_transposed(h, out);
}

// Compresses `groups` groups of V::kLanes one-block inputs (parent nodes) under one counter, each
// group's message loaded and transposed during the group before.
template <class V>
void hash_one_block_groups(const std::uint8_t* const* inputs, std::size_t groups, const std::uint32_t key[8],
                           std::uint64_t counter, std::uint32_t flags, std::uint8_t* out) {
  using T = typename V::type;
  constexpr std::size_t n = V::kLanes;
  const T low = V::set1(static_cast<std::uint32_t>(counter));
  const T high = V::set1(static_cast<std::uint32_t>(counter >> 32));
  T m[2][16];
  V::load_transposed(inputs, 0, m[0]);
  for (std::size_t g = 0; g < groups; ++g) {
    T h[8];
    set_key<V>(h, key);
    compress_lanes<V>(h, m[g % 2], low, high, flags, [&] {
      if (g + 1 < groups) V::load_transposed(inputs + (g + 1) * n, 0, m[(g + 1) % 2]);
    });
    V::store_transposed(h, out + 32 * n * g);
  }
}

// Runs whole groups of V::kLanes inputs through hash_lanes (one-block inputs under one counter,
// parent nodes, through hash_one_block_groups); a rest of three inputs or more
// fills one more group (its spare lanes repeat the last input and are dropped), which costs
// less than the narrower kernels would; a smaller rest goes through `narrower`.
template <class V>
void hash_many_lanes(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint32_t flags, std::uint32_t flags_start, std::uint32_t flags_end,
                     std::uint8_t* out, HashMany* narrower) {
  if (blocks == 1 && !increment_counter && num_inputs >= V::kLanes) {
    const std::size_t groups = num_inputs / V::kLanes;
    hash_one_block_groups<V>(inputs, groups, key, counter, flags | flags_start | flags_end, out);
    inputs += groups * V::kLanes;
    num_inputs -= groups * V::kLanes;
    out += 32 * V::kLanes * groups;
  }
  while (num_inputs >= V::kLanes) {
    const std::uint8_t* const* next = num_inputs >= 2 * V::kLanes ? inputs + V::kLanes : nullptr;
    hash_lanes<V>(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out, next);
    if (increment_counter) counter += V::kLanes;
    inputs += V::kLanes;
    num_inputs -= V::kLanes;
    out += 32 * V::kLanes;
  }
  if (num_inputs >= 3) {
    const std::uint8_t* padded[V::kLanes];
    for (std::size_t i = 0; i < V::kLanes; ++i) padded[i] = inputs[std::min(i, num_inputs - 1)];
    alignas(64) std::uint8_t lanes_out[32 * V::kLanes];
    hash_lanes<V>(padded, blocks, key, counter, increment_counter, flags, flags_start, flags_end, lanes_out,
                  nullptr);
    std::memcpy(out, lanes_out, 32 * num_inputs);
    return;
  }
  narrower(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace corvane::blake3_detail
