/*
 * Fingerprints a file from a label, its length and at most two blocks, its first and its last, so
 * the cost does not grow with the file.
 */
#include "uploader/file_fingerprint.h"

#include <array>

#include "base/blake3.h"
#include "platform/file_read_at.h"
#include "platform/file_system.h"
#include "uploader/crypto_labels.h"

namespace corvane::uploader {

Result<std::string> file_fingerprint(const std::filesystem::path& path) {
  CORVANE_TRY(platform::File file, platform::File::open(path, platform::OpenOptions::for_read()));
  CORVANE_TRY(const platform::FileMetadata meta, file.metadata());
  const std::uint64_t size = meta.size;
  std::array<char, kFingerprintBlock> block;

  Blake3Hasher hasher;
  hasher.update(kFileFingerprintLabel);
  std::array<std::uint8_t, 8> size_bytes;
  // Most significant byte first, so the digest does not depend on the machine's byte order: 258
  // gives six zeros, then 1 and 2.
  for (int i = 0; i < 8; ++i)
    size_bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  hasher.update(size_bytes);
  CORVANE_TRY(const std::size_t head, file.read(block));
  hasher.update(std::string_view(block.data(), head));
  // A file one byte longer than the block has its tail read from offset 1, overlapping the head.
  if (size > kFingerprintBlock) {
    CORVANE_TRY(const std::size_t tail, platform::read_at(file, size - kFingerprintBlock, block));
    hasher.update(std::string_view(block.data(), tail));
  }
  return hasher.finalize_hex();
}

}  // namespace corvane::uploader
