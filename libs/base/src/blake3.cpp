#include "base/blake3.h"

#include <algorithm>
#include <cstring>

#include "base/hex.h"

namespace corvane {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                               0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;
constexpr std::uint32_t kKeyedHash = 1u << 4;

// The message word order of each of the seven rounds (the permutation applied repeatedly).
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = {{
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
}};

inline std::uint32_t rotr(std::uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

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

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The compression function; `out` receives all 16 words of the final state.
void compress(const std::array<std::uint32_t, 8>& cv, const std::uint8_t* block,
              std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
              std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,  flags};
  for (const auto& r : kSchedule) {
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[static_cast<std::size_t>(i)];
  }
}

std::array<std::uint32_t, 8> compress_cv(const std::array<std::uint32_t, 8>& cv,
                                         const std::uint8_t* block, std::uint64_t counter,
                                         std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t out[16];
  compress(cv, block, counter, block_len, flags, out);
  std::array<std::uint32_t, 8> result;
  std::copy(out, out + 8, result.begin());
  return result;
}

// A node whose compression has not run yet: either a chunk's last block or a parent node.
struct PendingNode {
  std::array<std::uint32_t, 8> cv;
  std::array<std::uint8_t, 64> block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  std::array<std::uint32_t, 8> chaining_value() const {
    return compress_cv(cv, block.data(), counter, block_len, flags);
  }
  Blake3Digest root_bytes() const {
    std::uint32_t out[16];
    compress(cv, block.data(), 0, block_len, flags | kRoot, out);
    Blake3Digest digest;
    for (int i = 0; i < 8; ++i) store32(digest.data() + 4 * i, out[i]);
    return digest;
  }
};

PendingNode parent_node(const std::array<std::uint32_t, 8>& left,
                        const std::array<std::uint32_t, 8>& right,
                        const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags) {
  PendingNode node{key_words, {}, 0, 64, flags | kParent};
  for (int i = 0; i < 8; ++i) {
    store32(node.block.data() + 4 * i, left[static_cast<std::size_t>(i)]);
    store32(node.block.data() + 32 + 4 * i, right[static_cast<std::size_t>(i)]);
  }
  return node;
}

}  // namespace

Blake3Hasher::Blake3Hasher() : Blake3Hasher(kIv, 0) {}

Blake3Hasher::Blake3Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags)
    : key_words_(key_words), flags_(flags) {
  reset_chunk(0);
}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, kBlake3KeyLen> key) {
  std::array<std::uint32_t, 8> words;
  for (std::size_t i = 0; i < 8; ++i) words[i] = load32(key.data() + 4 * i);
  return Blake3Hasher(words, kKeyedHash);
}

void Blake3Hasher::reset_chunk(std::uint64_t counter) {
  chunk_.cv = key_words_;
  chunk_.counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

void Blake3Hasher::chunk_update(const std::uint8_t* input, std::size_t len) {
  while (len > 0) {
    // A full buffered block is compressed only once more input shows it is not the last one.
    if (chunk_.block_len == kBlockLen) {
      const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = compress_cv(chunk_.cv, chunk_.block.data(), chunk_.counter, kBlockLen,
                              flags_ | start);
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    // Whole blocks straight from the input when more input follows them.
    while (chunk_.block_len == 0 && len > kBlockLen) {
      const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = compress_cv(chunk_.cv, input, chunk_.counter, kBlockLen, flags_ | start);
      ++chunk_.blocks_compressed;
      input += kBlockLen;
      len -= kBlockLen;
    }
    const std::size_t take = std::min(kBlockLen - chunk_.block_len, len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, input, take);
    chunk_.block_len += take;
    input += take;
    len -= take;
  }
}

void Blake3Hasher::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  while ((total_chunks & 1) == 0) {
    cv = parent_node(cv_stack_[--cv_stack_len_], cv, key_words_, flags_).chaining_value();
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Blake3Hasher::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* p = input.data();
  std::size_t len = input.size();
  while (len > 0) {
    if (chunk_len() == kChunkLen) {
      const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      const auto cv = compress_cv(chunk_.cv, chunk_.block.data(), chunk_.counter,
                                  static_cast<std::uint32_t>(chunk_.block_len),
                                  flags_ | start | kChunkEnd);
      const std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      reset_chunk(total);
    }
    const std::size_t take = std::min(kChunkLen - chunk_len(), len);
    chunk_update(p, take);
    p += take;
    len -= take;
  }
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()),
                                       input.size()));
}

Blake3Digest Blake3Hasher::finalize() const {
  const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  PendingNode node{chunk_.cv, chunk_.block, chunk_.counter,
                   static_cast<std::uint32_t>(chunk_.block_len), flags_ | start | kChunkEnd};
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    node = parent_node(cv_stack_[i - 1], node.chaining_value(), key_words_, flags_);
  }
  return node.root_bytes();
}

std::string Blake3Hasher::finalize_hex() const {
  const Blake3Digest digest = finalize();
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Blake3Digest blake3(std::span<const std::uint8_t> input) {
  Blake3Hasher hasher;
  hasher.update(input);
  return hasher.finalize();
}

std::string blake3_hex(std::string_view input) {
  Blake3Hasher hasher;
  hasher.update(input);
  return hasher.finalize_hex();
}

}  // namespace corvane
