// Prepares the parts of one upload on a thread of its own while the pipeline sends the previous
// part: reads the next stretch of the file, hashes, encrypts and hashes it (see
// UploadCipher::encrypt_part_in_place), and hands it over in part-number order. At most one
// prepared part waits; with the part being sent and the one being prepared, no more than three
// part buffers exist. Buffers are allocated when first needed (not zero-filled) and reused.
#pragma once

#include <condition_variable>
#include <cstdint>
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
  // Errors of the file carry "io error: ", of the cipher "crypto error: ", of memory the
  // allocation text. `part_size` is checked by the caller; `expected_size` (the file's length
  // when the upload began) only sizes the buffers.
  // Starts the thread; fails when the system cannot start one.
  static Result<std::unique_ptr<PartPreparer>> start(platform::File file, const UploadCipher& cipher,
                                                     std::uint64_t part_size, std::uint64_t expected_size);
  ~PartPreparer();  // stops and joins the thread
  PartPreparer(const PartPreparer&) = delete;
  PartPreparer& operator=(const PartPreparer&) = delete;

  // The next part in order; nullopt once the file has ended; an error ends the preparation.
  Result<std::optional<PreparedPart>> next();
  // Gives a sent part's buffer back for reuse.
  void recycle(PartBuffer buffer);
  // The whole-file digests; valid once next() has returned nullopt.
  std::string plaintext_hash_hex() const { return whole_plaintext_.finalize_hex(); }
  std::string ciphertext_hash_hex() const { return whole_ciphertext_.finalize_hex(); }

 private:
  static constexpr std::size_t kMaxBuffers = 3;

  PartPreparer(platform::File file, const UploadCipher& cipher, std::uint64_t part_size,
               std::uint64_t expected_size);

  void run();
  Result<std::optional<PreparedPart>> prepare(std::uint32_t part_number);
  Result<PartBuffer> take_buffer();

  platform::File file_;
  const UploadCipher& cipher_;
  const std::uint64_t part_size_;
  const std::uint64_t expected_size_;
  Blake3Hasher whole_plaintext_;   // preparer thread only, until it has ended
  Blake3Hasher whole_ciphertext_;  // likewise

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PartBuffer> free_buffers_;
  std::size_t buffers_made_ = 0;
  std::optional<Result<std::optional<PreparedPart>>> ready_;  // at most one waits
  bool ended_ = false;                                        // the preparer has handed over its last result
  bool stopping_ = false;                                     // the pipeline has given up
  std::thread thread_;
};

}  // namespace corvane::uploader
