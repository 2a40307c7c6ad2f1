/*
 * Computes BLAKE3 digests, plain or keyed, over input that arrives in parts. Whole chunks go
 * through a CPU-specific batch function into a window of chaining values, the window is folded
 * into a stack of subtree values, and finalizing joins that stack with the unfinished chunk. The
 * root node needs its own flag when it is compressed, so whatever could still be the root (a lone
 * chunk, or the two top children) is kept apart until more input follows. A stretch prepares a
 * later part of the input on its own: its pieces are hashed and its ends taken first, and then the
 * hasher that has reached its offset absorbs it.
 */
#include "base/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "base/hex.h"
#include "blake3_internal.h"

namespace corvane {
namespace blake3_detail {

namespace {

inline std::uint32_t rotr(std::uint32_t w, int c) {
  return (w >> c) | (w << (32 - c));
}

// Mixes two message words into one column or diagonal of the state. The unsigned sums are meant to
// wrap at 2^32.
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

}  // namespace

// The first eight words of `out` are the next chaining value. `out` must not overlap `cv`: the
// closing loop reads cv[i] after it has written out[i].
void compress(const std::uint32_t cv[8], const std::uint8_t* block, std::uint64_t counter,
              std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  // One row of the schedule per round: four calls mix the columns, then four mix the diagonals,
  // each call taking the next two message words the row names.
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
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Serves chunks and parents alike: chunks come as many blocks with a rising counter, parents as
// one block with the counter held still. Inputs do not influence each other, so a vector backend
// can run them side by side and must give these same bytes.
void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                        const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                        std::uint32_t flags, std::uint32_t flags_start, std::uint32_t flags_end,
                        std::uint8_t* out) {
  for (std::size_t i = 0; i < num_inputs; ++i) {
    std::uint32_t cv[8];
    std::copy(key, key + 8, cv);
    std::uint32_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < blocks; ++b) {
      // With a single block this is also the first one, so it carries the start and the end flags
      // together.
      if (b + 1 == blocks) block_flags |= flags_end;
      std::uint32_t state[16];
      compress(cv, inputs[i] + b * kBlockLen, counter, static_cast<std::uint32_t>(kBlockLen), block_flags,
               state);
      std::copy(state, state + 8, cv);
      // The start flag belongs to the first block alone.
      block_flags = flags;
    }
    for (int w = 0; w < 8; ++w) store32(out + 32 * i + 4 * static_cast<std::size_t>(w), cv[w]);
    if (increment_counter) ++counter;
  }
}

}  // namespace blake3_detail

namespace {

using namespace blake3_detail;

using Words = std::array<std::uint32_t, 8>;

// Keeps the first half of the compression output, which is all that an inner node passes upwards.
Words compress_cv(const Words& cv, const std::uint8_t* block, std::uint64_t counter, std::uint32_t block_len,
                  std::uint32_t flags) {
  std::uint32_t out[16];
  compress(cv.data(), block, counter, block_len, flags, out);
  Words result;
  std::copy(out, out + 8, result.begin());
  return result;
}

Words words_of(const std::uint8_t* bytes) {
  Words words;
  for (std::size_t i = 0; i < 8; ++i) words[i] = load32(bytes + 4 * i);
  return words;
}

// A node whose compression has not run yet: either a chunk's last block or a parent node.
struct PendingNode {
  Words cv;
  std::array<std::uint8_t, 64> block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words chaining_value() const { return compress_cv(cv, block.data(), counter, block_len, flags); }
  // Compresses the node as the root. The counter is 0 here whatever the node holds, because for
  // the root it numbers output blocks, and the first one already covers the 32-byte digest.
  Blake3Digest root_bytes() const {
    std::uint32_t out[16];
    compress(cv.data(), block.data(), 0, block_len, flags | kRoot, out);
    Blake3Digest digest;
    for (int i = 0; i < 8; ++i) store32(digest.data() + 4 * i, out[i]);
    return digest;
  }
};

// A parent starts from the key words, not from a child's value, and its block is the left child's
// 32 bytes followed by the right child's. Swapping the two changes the digest.
PendingNode parent_node(const Words& left, const Words& right, const Words& key_words, std::uint32_t flags) {
  PendingNode node{key_words, {}, 0, 64, flags | kParent};
  for (std::size_t i = 0; i < 8; ++i) {
    store32(node.block.data() + 4 * i, left[i]);
    store32(node.block.data() + 32 + 4 * i, right[i]);
  }
  return node;
}

constexpr std::size_t kCvLen = 32;
// The most chaining values reduced in one go: a window's worth.
constexpr std::size_t kMaxReduce = 512;

// Hashes `chunks` (at most kMaxReduce) whole chunks that start at chunk `counter` into their
// chaining values, kCvLen bytes each.
void hash_chunks(Blake3Hasher::HashManyFn hash_many, const Words& key_words, std::uint32_t flags,
                 const std::uint8_t* input, std::size_t chunks, std::uint64_t counter, std::uint8_t* out) {
  const std::uint8_t* inputs[kMaxReduce];
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = input + i * kChunkLen;
  hash_many(inputs, chunks, kChunkLen / kBlockLen, key_words.data(), counter, true, flags, kChunkStart,
            kChunkEnd, out);
}

// The chaining values of the two children of the complete subtree over the 2^k (k >= 1, at most
// kMaxReduce) chaining values at `cvs`: one level at a time, each level's parents side by side.
void reduce_to_children(Blake3Hasher::HashManyFn hash_many, const Words& key_words, std::uint32_t flags,
                        const std::uint8_t* cvs, std::size_t count, Words& left, Words& right) {
  // Two buffers take turns, so that a level is never written over the one being read. Half of
  // kMaxReduce is enough, since the first level written already has half as many values as `cvs`.
  alignas(64) std::uint8_t levels[2][kMaxReduce / 2 * kCvLen];
  const std::uint8_t* inputs[kMaxReduce / 2];
  const std::uint8_t* level = cvs;
  // With count 8, four parents go to levels[0], then two to levels[1], and the loop stops at n =
  // 2. The last pair is left unjoined because its parent may be the root.
  for (std::size_t n = count, current = 0; n > 2; n /= 2, current = 1 - current) {
    // Two neighbouring values already lie in memory as one 64-byte parent block, so pointers
    // suffice and nothing is copied.
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = level + 2 * kCvLen * i;
    hash_many(inputs, n / 2, 1, key_words.data(), 0, false, flags | kParent, 0, 0, levels[current]);
    level = levels[current];
  }
  left = words_of(level);
  right = words_of(level + kCvLen);
}

// The chaining value of the complete subtree over the 2^k (at most kMaxReduce) chaining values
// at `cvs`, which is not the root.
Words reduce_cvs(Blake3Hasher::HashManyFn hash_many, const Words& key_words, std::uint32_t flags,
                 const std::uint8_t* cvs, std::size_t count) {
  // A single chunk is its own subtree; the reduction below needs at least two values.
  if (count == 1) return words_of(cvs);
  Words left;
  Words right;
  reduce_to_children(hash_many, key_words, flags, cvs, count, left, right);
  return parent_node(left, right, key_words, flags).chaining_value();
}

// The chaining values of the two children of 2^k whole chunks (k >= 1) starting at chunk
// `counter`, a complete subtree.
void subtree_children(Blake3Hasher::HashManyFn hash_many, const Words& key_words, std::uint32_t flags,
                      const std::uint8_t* input, std::size_t chunks, std::uint64_t counter, Words& left,
                      Words& right) {
  // This takes 16 KiB of stack, and reduce_to_children uses as much again for its levels, which
  // counts on threads with small stacks.
  alignas(64) std::uint8_t cvs[kMaxReduce * kCvLen];
  // One chunk alone must not come here: it has no children, and the reduction would read a second
  // value that was not written. hash_piece handles that case itself.
  if (chunks <= kMaxReduce) {
    hash_chunks(hash_many, key_words, flags, input, chunks, counter, cvs);
    reduce_to_children(hash_many, key_words, flags, cvs, chunks, left, right);
    return;
  }
  // Subtrees of kMaxReduce chunks, then their parents up to the top.
  std::vector<Words> level(chunks / kMaxReduce);
  // For 2048 chunks this yields four values of 512 chunks each; the loop after it joins them into
  // two, which become `left` and `right`.
  for (std::size_t i = 0; i < level.size(); ++i) {
    hash_chunks(hash_many, key_words, flags, input + i * kMaxReduce * kChunkLen, kMaxReduce,
                counter + i * kMaxReduce, cvs);
    level[i] = reduce_cvs(hash_many, key_words, flags, cvs, kMaxReduce);
  }
  // Working in place is fine: parent i is stored at index i after entries 2i and 2i + 1 were read,
  // and later parents read only higher entries.
  for (std::size_t n = level.size(); n > 2; n /= 2) {
    for (std::size_t i = 0; i < n / 2; ++i)
      level[i] = parent_node(level[2 * i], level[2 * i + 1], key_words, flags).chaining_value();
  }
  left = level[0];
  right = level[1];
}

}  // namespace

// Asks the CPU the program is running on, not the build's target. On other processor families the
// portable code is the one choice supported.
bool blake3_backend_supported(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::Portable:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case Blake3Backend::Sse41:
      return __builtin_cpu_supports("sse4.1");
    case Blake3Backend::Avx2:
      return __builtin_cpu_supports("avx2");
    case Blake3Backend::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
#else
    default:
      return false;
#endif
  }
  return false;
}

Blake3Backend blake3_best_backend() {
  // Worked out on the first call and kept; C++ makes this initialization run once even when
  // several threads arrive together.
  static const Blake3Backend best = [] {
    // Widest vectors first, as the first supported entry wins.
    for (auto b : {Blake3Backend::Avx512, Blake3Backend::Avx2, Blake3Backend::Sse41}) {
      if (blake3_backend_supported(b)) return b;
    }
    return Blake3Backend::Portable;
  }();
  return best;
}

const char* blake3_backend_name(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::Portable:
      return "portable";
    case Blake3Backend::Sse41:
      return "sse4.1";
    case Blake3Backend::Avx2:
      return "avx2";
    case Blake3Backend::Avx512:
      return "avx512";
  }
  return "unknown";
}

namespace {

Blake3Hasher::HashManyFn hash_many_of(Blake3Backend backend) {
  // An unsupported choice falls back to the portable code rather than faulting.
  if (!blake3_backend_supported(backend)) return hash_many_portable;
  switch (backend) {
#if defined(__x86_64__) || defined(__i386__)
    case Blake3Backend::Sse41:
      return hash_many_sse41;
    case Blake3Backend::Avx2:
      return hash_many_avx2;
    case Blake3Backend::Avx512:
      return hash_many_avx512;
#endif
    default:
      return hash_many_portable;
  }
}

}  // namespace

Blake3Hasher::Blake3Hasher() : Blake3Hasher(blake3_best_backend()) {}

// The plain hash is the general construction with the standard IV as key words and no mode flag.
Blake3Hasher::Blake3Hasher(Blake3Backend backend) : Blake3Hasher(std::to_array(kIv), 0, backend) {}

Blake3Hasher::Blake3Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags,
                           Blake3Backend backend)
    : key_words_(key_words), flags_(flags), hash_many_(hash_many_of(backend)) {
  // Has to follow the member initializers, since the first chunk's chaining value is copied from
  // key_words_.
  reset_chunk(0);
}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, kBlake3KeyLen> key) {
  return keyed(key, blake3_best_backend());
}

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, kBlake3KeyLen> key, Blake3Backend backend) {
  // The key replaces the IV, and kKeyedHash goes into every compression, so a keyed digest differs
  // from a plain one even in its domain.
  return Blake3Hasher(words_of(key.data()), kKeyedHash, backend);
}

// Starts the chunk with index `counter`. The block is zeroed because a short last block is
// compressed at full size; bytes left from an earlier chunk would change the digest.
void Blake3Hasher::reset_chunk(std::uint64_t counter) {
  chunk_.cv = key_words_;
  chunk_.counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

// Takes input into one chunk. The caller must not pass more than the chunk has room for, as
// nothing here checks it. After any non-empty input the buffer holds 1 to 64 bytes that are not
// compressed yet, so the last block can still get its end flag. For 130 bytes into a fresh chunk,
// two blocks are compressed straight from the input and 2 bytes are buffered; for 128 bytes, one
// block is compressed and 64 bytes are buffered.
void Blake3Hasher::chunk_update(ChunkState& chunk, std::uint32_t flags, const std::uint8_t* input,
                                std::size_t len) {
  while (len > 0) {
    // A full buffered block is compressed only once more input shows it is not the last one.
    if (chunk.block_len == kBlockLen) {
      const std::uint32_t start = chunk.blocks_compressed == 0 ? kChunkStart : 0;
      chunk.cv = compress_cv(chunk.cv, chunk.block.data(), chunk.counter, kBlockLen, flags | start);
      ++chunk.blocks_compressed;
      chunk.block.fill(0);
      chunk.block_len = 0;
    }
    // Whole blocks straight from the input when more input follows them.
    while (chunk.block_len == 0 && len > kBlockLen) {
      const std::uint32_t start = chunk.blocks_compressed == 0 ? kChunkStart : 0;
      chunk.cv = compress_cv(chunk.cv, input, chunk.counter, kBlockLen, flags | start);
      ++chunk.blocks_compressed;
      input += kBlockLen;
      len -= kBlockLen;
    }
    const std::size_t take = std::min(kBlockLen - chunk.block_len, len);
    std::memcpy(chunk.block.data() + chunk.block_len, input, take);
    chunk.block_len += take;
    input += take;
    len -= take;
  }
}

// Closes the chunk as an inner node without changing its state. A chunk of one block or less gets
// both the start and the end flag. A chunk that is the whole input must go through finalize
// instead, which adds the root flag.
std::array<std::uint32_t, 8> Blake3Hasher::chunk_cv() const {
  const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  return compress_cv(chunk_.cv, chunk_.block.data(), chunk_.counter,
                     static_cast<std::uint32_t>(chunk_.block_len), flags_ | start | kChunkEnd);
}

void Blake3Hasher::merge_stack(Stack& stack, std::size_t& stack_len, std::uint64_t chunk_counter) const {
  // The chunks before `chunk_counter` form one complete subtree per set bit of their count.
  const auto merged_len = static_cast<std::size_t>(std::popcount(chunk_counter));
  // With 6 chunks before (binary 110) two subtrees remain, of 4 and 2 chunks. A stack holding
  // chunks 0-3, 4 and 5 therefore joins its top two entries once.
  while (stack_len > merged_len) {
    // The top entry is the later part of the input, so it is the right child.
    const Words right = stack[--stack_len];
    const Words left = stack[--stack_len];
    stack[stack_len++] = parent_node(left, right, key_words_, flags_).chaining_value();
  }
}

// `chunk_counter` is the number of chunks before this subtree. Merging happens before the push and
// not after it, so the newest value stays separate until more input proves that its parent is not
// the root.
void Blake3Hasher::push_cv(Stack& stack, std::size_t& stack_len, const std::array<std::uint32_t, 8>& cv,
                           std::uint64_t chunk_counter) const {
  merge_stack(stack, stack_len, chunk_counter);
  stack[stack_len++] = cv;
}

// Folds the window's values into the given stack and leaves the window itself alone, so finalize
// can run it on a copy while empty_window runs it on the real stack.
void Blake3Hasher::push_window(Stack& stack, std::size_t& stack_len) const {
  const bool followed = chunk_len() > 0;
  std::uint64_t counter = window_start_;
  const std::uint64_t end = window_start_ + window_len_;
  // Each turn takes one subtree. For chunks 3 to 7, the size 4 is halved to 1 because 3 is odd,
  // giving chunk 3 alone; chunk 4 then starts an aligned subtree of 4.
  while (counter < end) {
    // The largest subtree that starts here, aligned to its size.
    std::size_t chunks = std::bit_floor(static_cast<std::size_t>(end - counter));
    while ((counter & (chunks - 1)) != 0) chunks /= 2;
    const std::uint8_t* cvs = window_.data() + (counter - window_start_) * kCvLen;
    // A single last chunk needs no split, since its sibling is already on the stack: three chunks
    // leave the subtree 0-1 and chunk 2 there, the root's two children.
    if (counter + chunks == end && !followed && chunks > 1) {
      // The last subtree of the input: its two children, as its top node may be the root.
      push_cv(stack, stack_len, reduce_cvs(hash_many_, key_words_, flags_, cvs, chunks / 2), counter);
      push_cv(stack, stack_len,
              reduce_cvs(hash_many_, key_words_, flags_, cvs + chunks / 2 * kCvLen, chunks / 2),
              counter + chunks / 2);
    } else {
      push_cv(stack, stack_len, reduce_cvs(hash_many_, key_words_, flags_, cvs, chunks), counter);
    }
    counter += chunks;
  }
}

// Called when more input is known to follow or when subtree values are about to be pushed
// directly. If the last subtree was pushed as two children, the next push merges them.
void Blake3Hasher::empty_window() {
  push_window(cv_stack_, cv_stack_len_);
  window_start_ += window_len_;
  window_len_ = 0;
}

// Adds whole chunks that begin at chunk_.counter. The caller has an empty chunk state and moves
// its counter on afterwards.
void Blake3Hasher::window_chunks(const std::uint8_t* input, std::size_t chunks) {
  static_assert(kWindowChunks <= kMaxReduce);
  std::uint64_t counter = chunk_.counter;
  while (chunks > 0) {
    // A full window is emptied on the next arrival, not when it fills, so the end of the input is
    // still here for finalize to split. Full means that it reaches a multiple of kWindowChunks,
    // even if it began in the middle.
    if (window_len_ > 0 && (window_start_ + window_len_) % kWindowChunks == 0) empty_window();
    if (window_len_ == 0) window_start_ = counter;
    // Filling only up to the next multiple keeps the window's values inside the buffer and its
    // subtrees aligned.
    const std::size_t room = kWindowChunks - static_cast<std::size_t>(counter % kWindowChunks);
    const std::size_t take = std::min(chunks, room);
    hash_chunks(hash_many_, key_words_, flags_, input, take, counter, window_.data() + window_len_ * kCvLen);
    window_len_ += take;
    counter += take;
    input += take * kChunkLen;
    chunks -= take;
  }
}

// Adds the value of the chunk just closed. chunk_ must still describe that chunk: its counter sets
// the window's start, and its length tells push_window that input follows.
void Blake3Hasher::window_cv(const std::array<std::uint32_t, 8>& cv) {
  if (window_len_ > 0 && (window_start_ + window_len_) % kWindowChunks == 0) empty_window();
  if (window_len_ == 0) window_start_ = chunk_.counter;
  for (std::size_t i = 0; i < 8; ++i) store32(window_.data() + window_len_ * kCvLen + 4 * i, cv[i]);
  ++window_len_;
}

void Blake3Hasher::update(std::span<const std::uint8_t> input) {
  const std::uint8_t* p = input.data();
  std::size_t len = input.size();
  if (len == 0) return;
  if (chunk_len() > 0) {
    // This is 0 when the chunk was already full; the new input then only proves that the chunk can
    // be closed.
    const std::size_t take = std::min(kChunkLen - chunk_len(), len);
    chunk_update(chunk_, flags_, p, take);
    p += take;
    len -= take;
    if (len == 0) return;
    // The chunk is full and more input follows, so it is not the root.
    window_cv(chunk_cv());
    // Comes after window_cv, which still reads the closed chunk's counter and length.
    reset_chunk(chunk_.counter + 1);
  }
  // Every whole chunk, unless the input so far would be one whole chunk, which stays in the
  // chunk state (it is the root); the rest of a chunk stays there too.
  std::size_t chunks = len / kChunkLen;
  // As the very first input, 1024 bytes stay in the chunk state, 1025 send chunk 0 to the window
  // and keep one byte, and 2048 send both chunks and leave the chunk state empty.
  if (chunks == 1 && len == kChunkLen && chunk_.counter == 0) chunks = 0;
  if (chunks > 0) {
    window_chunks(p, chunks);
    // The counter moves after window_chunks, which takes the index of its first chunk from it.
    reset_chunk(chunk_.counter + chunks);
    p += chunks * kChunkLen;
    len -= chunks * kChunkLen;
  }
  if (len > 0) chunk_update(chunk_, flags_, p, len);
}

void Blake3Hasher::update(std::string_view input) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

// Continues the input with a prepared stretch, as if its bytes had been passed to update. It
// returns false for another key or mode, a stretch that does not start where the input stands,
// ends not taken, or a piece not hashed. These checks all precede the first change, so a refused
// stretch leaves the hasher as it was.
bool Blake3Hasher::update(const Blake3Stretch& stretch) {
  if (stretch.key_words_ != key_words_ || stretch.flags_ != flags_ || input_length() != stretch.offset_ ||
      !stretch.ends_taken_)
    return false;
  for (const auto& piece : stretch.pieces_) {
    // hash_piece clears this pointer when the piece's values are ready.
    if (piece.input != nullptr) return false;
  }
  update(std::span<const std::uint8_t>(stretch.head_));
  if (stretch.pieces_.empty() && !stretch.has_tail_) return true;
  // At a chunk boundary now: the chunk state is empty, or full with a chunk that is not the last
  // one.
  if (chunk_len() == kChunkLen) {
    window_cv(chunk_cv());
    reset_chunk(chunk_.counter + 1);
  }
  // Pieces go straight to the stack, which must hold subtrees in input order, so earlier chunks
  // waiting in the window have to go first.
  if (!stretch.pieces_.empty()) empty_window();
  for (const auto& piece : stretch.pieces_) {
    if (stretch.has_tail_ || &piece != &stretch.pieces_.back()) {
      push_cv(cv_stack_, cv_stack_len_, piece.cv, piece.counter);
    } else {
      // The stretch's last subtree, which ends the input taken so far: its two children.
      push_cv(cv_stack_, cv_stack_len_, piece.left, piece.counter);
      // The right child begins half a piece later. This piece has at least two chunks, because the
      // stretch turns a single last chunk into its tail.
      push_cv(cv_stack_, cv_stack_len_, piece.right, piece.counter + piece.chunks / 2);
      // The chunk state becomes empty at the next chunk's index, which tells finalize to take the
      // top two entries as children.
      reset_chunk(piece.counter + piece.chunks);
    }
  }
  // The tail brings its own chunk index along, so the counter needs no separate step.
  if (stretch.has_tail_) chunk_ = stretch.tail_;
  return true;
}

// Works on a copy of the stack and changes no member, so more input can be added afterwards and
// the digest taken again.
Blake3Digest Blake3Hasher::finalize() const {
  Stack stack = cv_stack_;
  std::size_t stack_len = cv_stack_len_;
  push_window(stack, stack_len);
  // With an empty chunk state, the last subtree's two children are on top.
  const bool chunk_is_last = stack_len == 0 || chunk_len() > 0;
  // When the chunk state holds bytes, everything before it is complete and cannot be the root, so
  // merging is allowed. Without them a merge could compress the root as an inner node.
  if (chunk_is_last) merge_stack(stack, stack_len, chunk_.counter);
  // Two entries are sure to be there in the second case: a lone chunk stays in the chunk state,
  // and a larger last subtree was split.
  std::size_t remaining = chunk_is_last ? stack_len : stack_len - 2;
  const std::uint32_t start = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
  PendingNode node =
      chunk_is_last ? PendingNode{chunk_.cv, chunk_.block, chunk_.counter,
                                  static_cast<std::uint32_t>(chunk_.block_len), flags_ | start | kChunkEnd}
                    : parent_node(stack[remaining], stack[remaining + 1], key_words_, flags_);
  // Climbs the right edge of the tree. After six whole chunks the stack holds 0-3, 4 and 5: the
  // node starts as the parent of 4 and 5, and one turn joins it with 0-3. The last node stays
  // uncompressed for root_bytes.
  while (remaining > 0) {
    --remaining;
    node = parent_node(stack[remaining], node.chaining_value(), key_words_, flags_);
  }
  return node.root_bytes();
}

std::string Blake3Hasher::finalize_hex() const {
  const Blake3Digest digest = finalize();
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Takes key, mode and backend from `like`, not its position. It keeps pointers into `input`, which
// must therefore stay alive and unchanged until each piece is hashed and the ends are taken.
Blake3Stretch::Blake3Stretch(const Blake3Hasher& like, std::span<const std::uint8_t> input,
                             std::uint64_t offset, std::size_t max_piece_bytes, Ends ends)
    : key_words_(like.key_words_),
      flags_(like.flags_),
      hash_many_(like.hash_many_),
      offset_(offset),
      size_(input.size()) {
  const std::uint64_t end = offset + input.size();
  // The bytes up to the first chunk boundary.
  const std::uint64_t into_chunk = offset % kChunkLen;
  const std::size_t head = static_cast<std::size_t>(
      std::min<std::uint64_t>(into_chunk == 0 ? 0 : kChunkLen - into_chunk, input.size()));
  head_input_ = input.first(head);
  const std::uint64_t first = offset + head;
  if (first < end) {
    // The whole chunks become pieces. When the stretch does not end at a chunk boundary, its last
    // chunk stays plain input, so that the hasher ends in the state its own update leaves; so
    // does a last chunk that would be a piece on its own. A last piece of two chunks or more is
    // taken as its two children, which can still become the root's.
    const std::uint64_t tail_start = first + (end - first - 1) / kChunkLen * kChunkLen;
    // For offset 1000 and 5000 bytes, the head is 24 bytes, the tail is the 880 bytes of chunk 5,
    // and chunks 1 to 4 become the pieces 1, 2-3 and 4 if the size limit allows two chunks.
    const std::uint8_t* at = input.data() + head;
    bool plain_last = true;
    if (end % kChunkLen == 0) {
      plan_pieces(at, first / kChunkLen, end / kChunkLen, max_piece_bytes);
      plain_last = pieces_.back().chunks == 1;
      // The single chunk removed here is the one that begins at tail_start, so it is hashed once,
      // as the tail.
      if (plain_last) pieces_.pop_back();
    } else {
      plan_pieces(at, first / kChunkLen, tail_start / kChunkLen, max_piece_bytes);
    }
    if (plain_last) {
      tail_input_ = input.subspan(static_cast<std::size_t>(tail_start - offset));
      tail_chunk_ = tail_start / kChunkLen;
      has_tail_ = true;
    }
  }
  // Otherwise the ends remain views of the input until take_ends is called, and a hasher refuses
  // the stretch until then.
  if (ends == Ends::now) take_ends();
}

void Blake3Stretch::plan_pieces(const std::uint8_t* at, std::uint64_t counter, std::uint64_t end_chunk,
                                std::size_t max_piece_bytes) {
  // Rounds the limit down to a power of two chunks: 7000 bytes allow 6 chunks, hence 4. A limit
  // below one chunk still gives pieces of one chunk, so the loop always advances.
  const std::uint64_t max_chunks = std::bit_floor(std::max<std::size_t>(max_piece_bytes / kChunkLen, 1));
  while (counter < end_chunk) {
    std::uint64_t chunks = std::min(std::bit_floor(end_chunk - counter), max_chunks);
    while ((counter & (chunks - 1)) != 0) chunks /= 2;
    // Each piece is a complete subtree aligned to its size, which is what lets its value go on the
    // hasher's stack as one entry.
    pieces_.push_back(Piece{at, counter, static_cast<std::size_t>(chunks)});
    counter += chunks;
    at += chunks * kChunkLen;
  }
}

// Copies the head and hashes the tail as far as possible; a second call does nothing. The head
// stays raw bytes because its chunk began before this stretch, in a state that only the hasher
// has.
void Blake3Stretch::take_ends() {
  if (ends_taken_) return;
  head_.assign(head_input_.begin(), head_input_.end());
  if (has_tail_) {
    tail_ = Blake3Hasher::ChunkState{key_words_, tail_chunk_, {}, 0, 0};
    // The tail is at most one chunk, as chunk_update requires, and its last block stays buffered
    // in case it ends the whole input.
    Blake3Hasher::chunk_update(tail_, flags_, tail_input_.data(), tail_input_.size());
  }
  head_input_ = {};
  tail_input_ = {};
  ends_taken_ = true;
}

// Writes to its own piece alone, so calls for different indexes do not touch each other's results.
// An index out of range throws, and a piece already hashed is left as it is.
void Blake3Stretch::hash_piece(std::size_t index) {
  Piece& piece = pieces_.at(index);
  if (piece.input == nullptr) return;
  if (piece.chunks == 1) {
    std::uint8_t cv[kCvLen];
    hash_chunks(hash_many_, key_words_, flags_, piece.input, 1, piece.counter, cv);
    piece.cv = words_of(cv);
  } else {
    subtree_children(hash_many_, key_words_, flags_, piece.input, piece.chunks, piece.counter, piece.left,
                     piece.right);
    // Both forms are kept: the joined value for a piece that has input after it, the two children
    // for one that ends the input.
    piece.cv = parent_node(piece.left, piece.right, key_words_, flags_).chaining_value();
  }
  // Set last, since the hasher reads it as the sign that the values are complete. The piece no
  // longer needs the input's bytes from here on.
  piece.input = nullptr;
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
