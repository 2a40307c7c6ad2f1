// BLAKE3 hashing (single-threaded): the plain hash mode and the keyed-hash mode, with the
// standard 32-byte output.
//
// `Blake3Hasher` takes its input incrementally; `finalize` may be called at any time and leaves
// the hasher unchanged, so more input can follow. Whole chunks are compressed several at a time
// with the widest SIMD instructions the processor offers (chosen once at run time); inputs fed
// in large pieces (16 KiB or more, at 1 KiB boundaries) keep every lane busy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::size_t kBlake3KeyLen = 32;
inline constexpr std::size_t kBlake3OutLen = 32;

using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;

// The instruction sets the hasher can compress with; each gives the same digests.
enum class Blake3Backend { Portable, Sse41, Avx2, Avx512 };

// Whether this processor can run `backend`; the widest one it can run.
bool blake3_backend_supported(Blake3Backend backend);
Blake3Backend blake3_best_backend();
const char* blake3_backend_name(Blake3Backend backend);

class Blake3Hasher {
 public:
  // Plain hash mode.
  Blake3Hasher();
  explicit Blake3Hasher(Blake3Backend backend);
  // Keyed-hash mode with a 32-byte key.
  static Blake3Hasher keyed(std::span<const std::uint8_t, kBlake3KeyLen> key);
  static Blake3Hasher keyed(std::span<const std::uint8_t, kBlake3KeyLen> key, Blake3Backend backend);

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);

  Blake3Digest finalize() const;

  // The kernel that compresses several whole chunks or parent nodes side by side.
  using HashManyFn = void (*)(const std::uint8_t* const*, std::size_t, std::size_t, const std::uint32_t*,
                              std::uint64_t, bool, std::uint32_t, std::uint32_t, std::uint32_t,
                              std::uint8_t*);
  // The digest as 64 lower-case hexadecimal digits.
  std::string finalize_hex() const;

 private:
  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;
  static constexpr std::size_t kMaxDepth = 54;  // 2^54 chunks is more than 2^64 bytes

  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::size_t block_len = 0;
    std::size_t blocks_compressed = 0;
  };

  Blake3Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags, Blake3Backend backend);
  void reset_chunk(std::uint64_t counter);
  std::size_t chunk_len() const { return chunk_.blocks_compressed * kBlockLen + chunk_.block_len; }
  void chunk_update(const std::uint8_t* input, std::size_t len);
  std::array<std::uint32_t, 8> chunk_cv() const;
  // Merges the stack down to one value per complete subtree before chunk `chunk_counter`.
  void merge_cv_stack(std::uint64_t chunk_counter);
  // Pushes the chaining value of a subtree that starts at chunk `chunk_counter`, first merging
  // the subtrees that input beyond them has completed. Merging waits for more input, so the
  // last two values on the stack can still become the root.
  void push_cv(const std::array<std::uint32_t, 8>& cv, std::uint64_t chunk_counter);
  // Hashes 2^k whole chunks (k >= 1) starting at chunk `counter` down to the two children of
  // their subtree's top node.
  void subtree_children(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter,
                        std::array<std::uint32_t, 8>& left, std::array<std::uint32_t, 8>& right) const;

  std::array<std::uint32_t, 8> key_words_;
  std::uint32_t flags_;
  HashManyFn hash_many_;
  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, kMaxDepth + 1> cv_stack_{};
  std::size_t cv_stack_len_ = 0;
};

// One-shot forms of the plain hash.
Blake3Digest blake3(std::span<const std::uint8_t> input);
std::string blake3_hex(std::string_view input);

}  // namespace corvane
