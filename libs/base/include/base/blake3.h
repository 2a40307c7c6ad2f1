// BLAKE3 hashing: the plain hash mode and the keyed-hash mode, with the standard 32-byte output.
//
// `Blake3Hasher` takes its input incrementally; `finalize` may be called at any time and leaves
// the hasher unchanged, so more input can follow. Whole chunks are compressed several at a time
// with the widest SIMD instructions the processor offers (chosen once at run time); inputs fed
// in large pieces (16 KiB or more, at 1 KiB boundaries) keep every lane busy.
//
// A hasher runs on one thread. To hash one input on several threads, cut it into stretches
// (`Blake3Stretch`): the pieces of every stretch can be hashed on any thread, in any order, and
// the hasher then takes the stretches in order, which costs it a few compressions per piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

class Blake3Stretch;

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
  // Takes in a stretch whose pieces are all hashed. False, and nothing taken, when the stretch
  // does not start where the input taken so far ends, was planned for another mode or key, or
  // has a piece not hashed yet or its ends not copied.
  [[nodiscard]] bool update(const Blake3Stretch& stretch);

  // The number of input bytes taken so far.
  std::uint64_t input_length() const { return chunk_.counter * kChunkLen + chunk_len(); }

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
  // Whole chunks whose chaining values wait in the window, so that their parent nodes are
  // compressed level by level across the lanes, however the input was cut into updates.
  static constexpr std::size_t kWindowChunks = 512;
  static constexpr std::size_t kCvLen = 32;

  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t counter = 0;
    std::array<std::uint8_t, kBlockLen> block{};
    std::size_t block_len = 0;
    std::size_t blocks_compressed = 0;
  };
  using Stack = std::array<std::array<std::uint32_t, 8>, kMaxDepth + 1>;

  Blake3Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags, Blake3Backend backend);
  void reset_chunk(std::uint64_t counter);
  std::size_t chunk_len() const { return chunk_.blocks_compressed * kBlockLen + chunk_.block_len; }
  static void chunk_update(ChunkState& chunk, std::uint32_t flags, const std::uint8_t* input,
                           std::size_t len);
  std::array<std::uint32_t, 8> chunk_cv() const;
  // Hashes `chunks` whole chunks that start at chunk `chunk_.counter` into the window (the caller
  // moves the chunk state past them); the window is emptied first whenever it is full.
  void window_chunks(const std::uint8_t* input, std::size_t chunks);
  // Adds the chaining value of chunk `chunk_.counter` to the window.
  void window_cv(const std::array<std::uint32_t, 8>& cv);
  // Moves the window's chunks onto the stack as complete subtrees; more input must follow them.
  void empty_window();
  // Merges `stack`, whose subtrees end before chunk `chunk_counter`, down to one value per
  // complete subtree.
  void merge_stack(Stack& stack, std::size_t& stack_len, std::uint64_t chunk_counter) const;
  // Pushes onto `stack` the chaining value of a subtree that starts at chunk `chunk_counter`,
  // first merging the subtrees that input beyond them has completed. Merging waits for more
  // input, so the last two values on the stack can still become the root.
  void push_cv(Stack& stack, std::size_t& stack_len, const std::array<std::uint32_t, 8>& cv,
               std::uint64_t chunk_counter) const;
  // Pushes the window's chunks onto `stack` as the complete subtrees they form, the last two
  // left apart when nothing follows them.
  void push_window(Stack& stack, std::size_t& stack_len) const;

  friend class Blake3Stretch;

  std::array<std::uint32_t, 8> key_words_;
  std::uint32_t flags_;
  HashManyFn hash_many_;
  ChunkState chunk_;
  // Complete subtrees of the chunks before the window, in input order.
  Stack cv_stack_{};
  std::size_t cv_stack_len_ = 0;
  // The chaining values of chunks window_start_ .. window_start_ + window_len_ - 1, each
  // kCvLen bytes (the words in little-endian order); they all lie in one aligned stretch of
  // kWindowChunks chunks and are followed by the chunk state.
  std::uint64_t window_start_ = 0;
  std::size_t window_len_ = 0;
  std::array<std::uint8_t, kWindowChunks * kCvLen> window_;
};

// A stretch of a longer input, hashed apart from the hasher that will take it in:
//
//   Blake3Stretch stretch(hasher, input, offset);  // plans the pieces
//   stretch.hash_piece(i);                         // for every i < piece_count(), on any thread
//   bool taken = hasher.update(stretch);           // in input order, once all pieces are hashed
//
// `offset` is where `input` stands in the whole input (the hasher must have taken exactly that
// many bytes when it takes the stretch); the hasher given to the constructor only lends its mode
// and key. The whole chunks of the stretch are cut into pieces of at most `max_piece_bytes` (a
// power of two of at least 1 KiB), each a complete subtree of the whole input's tree; the bytes
// before the first chunk boundary and, unless the stretch ends at a chunk boundary after a piece
// of two chunks or more, its last chunk (its ends) are taken as plain input: the first are
// copied, the last chunk is compressed up to its last block, which is copied. `input` must stay
// as it is until every piece is hashed and the ends are copied; the stretch keeps no reference to
// it after that.
//
// The ends are copied when the stretch is made, or with `Ends::later` only by take_ends(): a
// stretch can then be planned over bytes that are still being written (encrypted in place, say),
// each piece hashed as soon as its own bytes are final.
class Blake3Stretch {
 public:
  static constexpr std::size_t kDefaultPieceBytes = 256 * 1024;

  enum class Ends { now, later };

  Blake3Stretch(const Blake3Hasher& like, std::span<const std::uint8_t> input, std::uint64_t offset,
                std::size_t max_piece_bytes = kDefaultPieceBytes, Ends ends = Ends::now);

  std::uint64_t offset() const { return offset_; }
  std::uint64_t size() const { return size_; }
  std::size_t piece_count() const { return pieces_.size(); }
  // Where piece `index` starts and ends in the stretch's input; pieces come in input order.
  std::uint64_t piece_start(std::size_t index) const { return pieces_.at(index).counter * 1024 - offset_; }
  std::uint64_t piece_end(std::size_t index) const {
    return piece_start(index) + static_cast<std::uint64_t>(pieces_.at(index).chunks) * 1024;
  }
  // Hashes piece `index`. Pieces may be hashed at the same time on different threads.
  void hash_piece(std::size_t index);
  // Copies the ends of a stretch made with `Ends::later`, once their bytes are final; the hasher
  // takes the stretch only after that. Does nothing when they are copied already.
  void take_ends();

 private:
  friend class Blake3Hasher;

  struct Piece {
    const std::uint8_t* input = nullptr;  // cleared once hashed
    std::uint64_t counter = 0;            // its first chunk's index in the whole input
    std::size_t chunks = 0;               // a power of two, aligned: counter % chunks == 0
    std::array<std::uint32_t, 8> cv{};
    // With two chunks or more: the chaining values of its two children.
    std::array<std::uint32_t, 8> left{};
    std::array<std::uint32_t, 8> right{};
  };

  // Appends the pieces of the whole chunks from chunk `counter` (at `at`) to chunk `end_chunk`.
  void plan_pieces(const std::uint8_t* at, std::uint64_t counter, std::uint64_t end_chunk,
                   std::size_t max_piece_bytes);

  std::array<std::uint32_t, 8> key_words_;
  std::uint32_t flags_;
  Blake3Hasher::HashManyFn hash_many_;
  std::uint64_t offset_;
  std::uint64_t size_;
  std::vector<std::uint8_t> head_;  // up to the first chunk boundary
  // The last chunk, whole or not, as the hasher's chunk state holds it once it has taken its
  // bytes (all but the last block compressed), so that its compressions run where the ends are
  // taken rather than in the hasher that takes the stretches one after another.
  bool has_tail_ = false;
  Blake3Hasher::ChunkState tail_;
  std::uint64_t tail_chunk_ = 0;  // the index of the tail's chunk
  std::vector<Piece> pieces_;
  // Until the ends are copied: where they are in the input.
  std::span<const std::uint8_t> head_input_;
  std::span<const std::uint8_t> tail_input_;
  bool ends_taken_ = false;
};

// One-shot forms of the plain hash.
Blake3Digest blake3(std::span<const std::uint8_t> input);
std::string blake3_hex(std::string_view input);

}  // namespace corvane
