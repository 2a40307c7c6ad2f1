// BLAKE3 hashing (portable, single-threaded): the plain hash mode and the keyed-hash mode, with
// the standard 32-byte output.
//
// `Blake3Hasher` takes its input incrementally; `finalize` may be called at any time and leaves
// the hasher unchanged, so more input can follow.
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

class Blake3Hasher {
 public:
  // Plain hash mode.
  Blake3Hasher();
  // Keyed-hash mode with a 32-byte key.
  static Blake3Hasher keyed(std::span<const std::uint8_t, kBlake3KeyLen> key);

  void update(std::span<const std::uint8_t> input);
  void update(std::string_view input);

  Blake3Digest finalize() const;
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

  Blake3Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags);
  void reset_chunk(std::uint64_t counter);
  std::size_t chunk_len() const { return chunk_.blocks_compressed * kBlockLen + chunk_.block_len; }
  void chunk_update(const std::uint8_t* input, std::size_t len);
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_words_;
  std::uint32_t flags_;
  ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, kMaxDepth> cv_stack_{};
  std::size_t cv_stack_len_ = 0;
};

// One-shot forms of the plain hash.
Blake3Digest blake3(std::span<const std::uint8_t> input);
std::string blake3_hex(std::string_view input);

}  // namespace corvane
