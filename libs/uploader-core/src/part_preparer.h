// Prepares the parts of one upload on a few threads of its own while the pipeline sends them one
// at a time, in order. Each thread takes the next part number and prepares that part alone from
// start to end: it reads the part's stretch of the file with a positioned read, then works
// through it in the cipher's slices, each while it is in the processor's cache: hashes the
// slice's plaintext (the part's digest and its stretch of the whole-file digest), encrypts it in
// place and hashes its ciphertext likewise. No thread waits for another while it prepares a
// part; the threads meet only to take a part number and a buffer and to hand a part over.
// Parts are handed over in part-number order, and the whole-file digests are joined from their
// stretches as they are.
//
// At most `kMaxBuffers` part buffers exist (being prepared, prepared and waiting, being sent).
// Buffers are allocated when first needed (not zero-filled), sized for the file when it is
// smaller than a part, and reused.
//
// Waits: the sending thread waits only for the part it sends next, the preparing threads only for
// a part number and a buffer to prepare it in; every wait ends when a thread of the preparer
// hands over a part or when the preparer stops. A stop (the preparer's end) reaches a thread
// within one slice of its part.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
#include "uploader/upload_pipeline.h"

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
  // Part buffers in all: one being sent, one for each preparing thread and two prepared ahead,
  // which keeps the sending busy while a thread falls behind, within eight parts of memory.
  static constexpr std::size_t kMaxBuffers = 7;
  // Four threads prepare parts at about four times one core's speed, faster than one connection
  // sends them. More add nothing while a part is sent at a time: they only compete with the
  // sending for the processor and memory, and the upload gets slower (measured against eight
  // threads on the earlier preparer that shared the hashing between its threads,
  // bench/upload_pipeline: the wall-clock ratio's median 1.50 against 1.20).
  static constexpr std::size_t kMaxThreads = 4;
  // The pieces of the whole-file digests: a slice of the cipher at most, so that each is hashed
  // while its bytes are in the cache.
  static constexpr std::size_t kHashPieceBytes = UploadCipher::kSliceBytes;

  // One thread per processor but one (left to the sending), at least one, at most kMaxThreads.
  static std::size_t default_threads();

  // Errors of the file carry "io error: ", of the cipher "crypto error: ", of memory the
  // allocation text. `part_size` is checked by the caller; `expected_size` (the file's length
  // when the upload began) only sizes the buffers. Starts `threads` threads (fewer when the
  // system refuses more); fails when it cannot start one. `observer`, when set, is given each
  // thread's account as the thread ends.
  static Result<std::unique_ptr<PartPreparer>> start(platform::File file, const UploadCipher& cipher,
                                                     std::uint64_t part_size, std::uint64_t expected_size,
                                                     UploadThreadObserver observer = {},
                                                     std::size_t threads = default_threads());
  ~PartPreparer();  // stops and joins the threads
  PartPreparer(const PartPreparer&) = delete;
  PartPreparer& operator=(const PartPreparer&) = delete;

  // Waits until the first part has been read: true when it holds bytes, false when the file is
  // empty there or the read failed (next() then says which).
  bool first_part_has_bytes();
  // The next part in order, once it is prepared; nullopt after the last part (the first one
  // shorter than the part size, or an empty one when the file ends at a part boundary); an
  // error ends the preparation. The sending thread's call.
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

  PartPreparer(platform::File file, const UploadCipher& cipher, std::uint64_t part_size,
               std::uint64_t expected_size, UploadThreadObserver observer);

  void run();
  void run_parts(UploadThreadAccount& account);
  Outcome prepare(std::uint32_t part_number, PartBuffer buffer);
  Result<std::size_t> read_part(std::uint32_t part_number, PartBuffer& buffer);
  // Notes the outcome of the first part's read for first_part_has_bytes().
  void first_part_read(bool has_bytes);
  // With the lock held: whether a thread may take the next part number.
  bool can_claim() const;

  platform::File file_;  // read with positioned reads only, from every thread
  const UploadCipher& cipher_;
  const std::uint64_t part_size_;
  const std::uint64_t expected_size_;
  const UploadThreadObserver observer_;
  Blake3Hasher whole_plaintext_;   // the sending thread (next()) only
  Blake3Hasher whole_ciphertext_;  // likewise
  bool finished_ = false;          // likewise: the last part has been handed over

  // Read without the lock between slices; written with it held.
  std::atomic<bool> stopping_{false};  // the pipeline has given up

  std::mutex mutex_;
  std::condition_variable claimable_;  // a part number and a buffer may be free: the preparing threads
  std::condition_variable handed_;     // a part was handed over or the first part read: the sender
  std::vector<PartBuffer> free_buffers_;
  std::size_t buffers_made_ = 0;
  std::uint32_t next_claim_ = 1;  // 0 once every part number has been taken
  bool first_read_done_ = false;  // the first part has been read (or its preparation failed)
  bool first_has_bytes_ = false;
  bool claims_closed_ = false;  // a part ended the file or failed: none after it is needed
  std::uint32_t next_delivery_ = 1;
  std::map<std::uint32_t, Outcome> ready_;
  std::vector<std::thread> threads_;
};

}  // namespace corvane::uploader
