// Keys and cryptography of the encrypted upload.
//
// Three 32-byte upload keys arrive as hexadecimal text with the service's upload settings; a
// fresh data key per upload run encrypts every part with XChaCha20-Poly1305 (IETF) under a nonce
// derived from the run's file id, object key, a random seed and the part number, and leaves the
// process only wrapped under the wrapping key. Session state and manifest are sealed with keyed
// BLAKE3. Key buffers are wiped (writes the optimiser keeps) as soon as they are released.
//
// Nothing here decrypts or verifies: the system only encrypts and seals.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::uploader {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceSeedLen = 16;
inline constexpr std::size_t kAeadNonceLen = 24;
inline constexpr std::size_t kAeadTagLen = 16;

// Sets every byte to zero with writes that the optimiser may not remove.
void zeroize_bytes(std::span<std::uint8_t> bytes);
void zeroize_key32(std::array<std::uint8_t, kKeyLen>& key);

// A 32-byte secret that wipes itself when released (also the source of a move).
class SecretKey32 {
 public:
  SecretKey32() { bytes_.fill(0); }
  explicit SecretKey32(const std::array<std::uint8_t, kKeyLen>& bytes) : bytes_(bytes) {}
  SecretKey32(const SecretKey32& other) = default;
  SecretKey32& operator=(const SecretKey32& other) = default;
  SecretKey32(SecretKey32&& other) noexcept : bytes_(other.bytes_) { zeroize_key32(other.bytes_); }
  SecretKey32& operator=(SecretKey32&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      zeroize_key32(other.bytes_);
    }
    return *this;
  }
  ~SecretKey32() { zeroize_key32(bytes_); }

  std::span<const std::uint8_t, kKeyLen> span() const { return bytes_; }
  std::array<std::uint8_t, kKeyLen>& bytes() { return bytes_; }
  const std::array<std::uint8_t, kKeyLen>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kKeyLen> bytes_;
};

// Lower-case hexadecimal text, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Decodes exactly 64 hexadecimal digits (either case, nothing trimmed). Any other text fails
// with "invalid secret length: expected 32 bytes".
Result<SecretKey32> decode_key_hex32(std::string_view text);

// 32 bytes from the secure random generator.
SecretKey32 generate_data_key();

struct WrappedDataKey {
  std::string algorithm;       // always "XChaCha20-Poly1305:data-key-wrap:v1"
  std::string nonce_hex;       // 24-byte wrapping nonce
  std::string ciphertext_hex;  // 32 encrypted bytes and the 16-byte tag

  friend bool operator==(const WrappedDataKey&, const WrappedDataKey&) = default;
};

// The wrapped data key and the nonce seed of one upload run, recorded alike in the session
// state and the manifest.
struct KeyMaterial {
  WrappedDataKey wrapped_data_key;
  std::string nonce_seed_hex;

  friend bool operator==(const KeyMaterial&, const KeyMaterial&) = default;
};

// One encrypted part: the ciphertext with its tag and the part's manifest values.
struct EncryptedPart {
  std::vector<std::uint8_t> ciphertext;
  std::uint32_t part_number = 0;
  std::uint64_t plaintext_len = 0;
  std::uint64_t ciphertext_len = 0;
  std::string nonce_hex;
  std::string plaintext_hash_hex;
  std::string ciphertext_hash_hex;
};

// The encryption context of one upload run; never changed once made.
class UploadCipher {
 public:
  // Takes over the data key (the argument is left wiped) and draws a fresh nonce seed.
  UploadCipher(std::string file_id, std::string object_key, SecretKey32&& data_key);

  const std::string& file_id() const { return file_id_; }
  const std::string& object_key() const { return object_key_; }
  const std::array<std::uint8_t, kNonceSeedLen>& nonce_seed() const { return nonce_seed_; }

  // The part's 24-byte nonce: the first 24 bytes of BLAKE3(part-nonce label, file id, object
  // key, seed, part number as 4 big-endian bytes).
  std::array<std::uint8_t, kAeadNonceLen> derive_part_nonce(std::uint32_t part_number) const;

  // The part's associated data: "<prefix><file id>:<object key>:<part number>:<plaintext len>".
  std::string part_associated_data(std::uint32_t part_number, std::uint64_t plaintext_len) const;

  // Encrypts one part and hashes its plaintext and ciphertext (with its tag). Fails only when
  // the AEAD refuses ("encryption failed").
  Result<EncryptedPart> encrypt_part(std::uint32_t part_number,
                                     std::span<const std::uint8_t> plaintext) const;

  // Encrypts one part in place and hashes nothing: `buffer` holds the plaintext followed by room
  // for the 16-byte tag and ends up holding the ciphertext with its tag. The result's
  // `ciphertext` and digests stay empty (the caller hashes the part, on as many threads as it
  // likes).
  Result<EncryptedPart> seal_part_in_place(std::uint32_t part_number, std::span<std::uint8_t> buffer) const;

  // The slices in which a part is encrypted: each stays in the processor's cache meanwhile.
  static constexpr std::size_t kSliceBytes = 256 * 1024;
  // Sees the slice [offset, offset + size) of the part: `before` while it is still plaintext,
  // `after` once it is ciphertext (the tag is written last, after every slice). Returning false
  // stops the encryption, which then fails ("encryption stopped").
  using SliceVisitor = bool (*)(void* context, std::size_t offset, std::size_t size);
  struct SliceVisitors {
    void* context = nullptr;
    SliceVisitor before = nullptr;
    SliceVisitor after = nullptr;
  };
  // seal_part_in_place with each slice shown to the visitors, so that the caller can hash a
  // slice's plaintext and ciphertext while the slice is in the cache.
  Result<EncryptedPart> seal_part_in_place(std::uint32_t part_number, std::span<std::uint8_t> buffer,
                                           const SliceVisitors& visitors) const;

  // Wraps the data key under the wrapping key with a random nonce; the associated data is the
  // wrapping prefix followed by the file id.
  Result<WrappedDataKey> wrap_data_key(const SecretKey32& wrapping_key) const;

 private:
  std::string file_id_;
  std::string object_key_;
  SecretKey32 data_key_;
  std::array<std::uint8_t, kNonceSeedLen> nonce_seed_{};
};

// BLAKE3 keyed hash over label followed by data, as 64 hex digits.
std::string keyed_mac_hex(const SecretKey32& key, std::string_view label, std::string_view data);

}  // namespace corvane::uploader
