// Prepares the parts of one upload on a few threads of its own while the pipeline sends them one
// at a time, in order. A thread takes the next part number, reads that stretch of the file,
// hashes its plaintext (the part's digest and its stretch of the whole-file digest), encrypts it
// in place and hashes the ciphertext likewise; the hashing is cut into pieces that every thread
// of the preparer takes in turn, earlier parts' pieces first, so one part's hashing runs on
// several cores while other parts are encrypted. Parts are handed over in part-number order, and
// the whole-file digests are joined from their stretches as they are.
//
// Nothing can be sent before the first part is ready: the other parts are taken only once the
// first part's hashing is on offer, so that every thread hashes the first part before it reads
// one of its own.
//
// At most `kMaxBuffers` part buffers exist (being prepared, prepared and waiting, being sent).
// Buffers are allocated when first needed (not zero-filled), sized for the file when it is
// smaller than a part, and reused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/blake3.h"
#include "base/result.h"
#include "platform/file_system.h"
#include "uploader/upload_crypto.h"

namespace corvane::uploader {

// A part buffer: room for one part's plaintext and its tag.
struct PartBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
};

struct PreparedPart {
  EncryptedPart encrypted;  // `ciphertext` empty: the ciphertext is in `buffer`
  PartBuffer buffer;
  std::span<const std::uint8_t> ciphertext() const {
    return {buffer.bytes.get(), static_cast<std::size_t>(encrypted.ciphertext_len)};
  }
};

class PartPreparer {
 public:
  // Part buffers in all: one being sent and up to six being prepared or waiting, which keeps
  // the sending busy when the preparation runs at twice its speed or more, within eight parts of
  // memory.
  static constexpr std::size_t kMaxBuffers = 7;
  // Four threads prepare parts at about four times one core's speed, faster than one connection
  // sends them. More add nothing while a part is sent at a time: they only compete with the
  // sending for the processor and memory, and the upload gets slower (measured against eight
  // threads, bench/upload_pipeline: the wall-clock ratio's median 1.50 against 1.20).
  static constexpr std::size_t kMaxThreads = 4;
  // The hashing pieces: large enough that taking one costs nothing next to hashing it, small
  // enough that a part's hashing spreads over every thread.
  static constexpr std::size_t kHashPieceBytes = 512 * 1024;

  // One thread per processor but one (left to the sending), at least one, at most kMaxThreads.
  static std::size_t default_threads();

  // Errors of the file carry "io error: ", of the cipher "crypto error: ", of memory the
  // allocation text. `part_size` is checked by the caller; `expected_size` (the file's length
  // when the upload began) only sizes the buffers. Starts `threads` threads (fewer when the
  // system refuses more); fails when it cannot start one.
  static Result<std::unique_ptr<PartPreparer>> start(platform::File file, const UploadCipher& cipher,
                                                     std::uint64_t part_size, std::uint64_t expected_size,
                                                     std::size_t threads = default_threads());
  ~PartPreparer();  // stops and joins the threads
  PartPreparer(const PartPreparer&) = delete;
  PartPreparer& operator=(const PartPreparer&) = delete;

  // Waits until the first part has been read: true when it holds bytes, false when the file is
  // empty there or the read failed (next() then says which).
  bool first_part_has_bytes();
  // The next part in order; nullopt once the file has ended (after a part shorter than the part
  // size, or when the next one is empty); an error ends the preparation.
  Result<std::optional<PreparedPart>> next();
  // Gives a sent part's buffer back for reuse.
  void recycle(PartBuffer buffer);
  // The whole-file digests; valid once next() has returned nullopt.
  std::string plaintext_hash_hex() const { return whole_plaintext_.finalize_hex(); }
  std::string ciphertext_hash_hex() const { return whole_ciphertext_.finalize_hex(); }

 private:
  // A prepared part with its stretches of the whole-file digests.
  struct Ready {
    PreparedPart part;
    std::optional<Blake3Stretch> whole_plaintext;
    std::optional<Blake3Stretch> whole_ciphertext;
  };
  using Outcome = Result<std::optional<Ready>>;

  // The hashing tasks of one part still to be taken or still running.
  struct TaskGroup {
    std::size_t unfinished = 0;
  };
  // Pieces [begin, end) of a stretch.
  struct PieceRun {
    Blake3Stretch* stretch = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // The pieces of two stretches over the same bytes that start in one stretch of
  // kHashPieceBytes of the part: the second run reads what the first left in the cache.
  struct HashTask {
    PieceRun runs[2];
    TaskGroup* group;
    std::uint32_t part_number;
  };

  PartPreparer(platform::File file, const UploadCipher& cipher, std::uint64_t part_size,
               std::uint64_t expected_size);

  void run();
  Outcome prepare(std::uint32_t part_number, PartBuffer buffer);
  Result<std::size_t> read_part(std::uint32_t part_number, PartBuffer& buffer);
  // Hashes every piece of two stretches over the same bytes (the part's own and its stretch of
  // the whole file), taking tasks of other parts too while some of these run on other threads.
  void hash(std::uint32_t part_number, Blake3Stretch& part, Blake3Stretch& whole);
  // Notes the outcome of the first part's read and lets the other parts be taken.
  void first_part_read(bool has_bytes);
  // With the lock held: whether a thread may take the next part number.
  bool can_claim() const;
  // Runs one waiting task; the lock is released meanwhile.
  void run_task(std::unique_lock<std::mutex>& lock);
  static void run_pieces(const HashTask& task);

  platform::File file_;  // read with positioned reads only, from every thread
  const UploadCipher& cipher_;
  const std::uint64_t part_size_;
  const std::uint64_t expected_size_;
  Blake3Hasher whole_plaintext_;   // the caller's thread (next()) only
  Blake3Hasher whole_ciphertext_;  // likewise
  bool finished_ = false;          // likewise: the last part has been handed over

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HashTask> tasks_;
  std::vector<PartBuffer> free_buffers_;
  std::size_t buffers_made_ = 0;
  std::uint32_t next_claim_ = 1;  // 0 once every part number has been taken
  bool first_read_done_ = false;  // the first part has been read (or its preparation failed)
  bool first_has_bytes_ = false;
  bool claims_closed_ = false;  // a part ended the file or failed: none after it is needed
  std::uint32_t next_delivery_ = 1;
  std::map<std::uint32_t, Outcome> ready_;
  bool stopping_ = false;  // the pipeline has given up
  std::vector<std::thread> threads_;
};

}  // namespace corvane::uploader
