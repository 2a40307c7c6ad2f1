#include "uploader/upload_crypto.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "base/blake3.h"
#include "base/hex.h"
#include "base/random.h"
#include "uploader/crypto_labels.h"
#include "uploader/upload_errors.h"

namespace corvane::uploader {
namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // the AEAD cannot run without the library set up
    return true;
  }();
  (void)ready;
}

}  // namespace

void zeroize_bytes(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

void zeroize_key32(std::array<std::uint8_t, kKeyLen>& key) { zeroize_bytes(key); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::string_view bytes) { return to_hex_lower(bytes); }

Result<SecretKey32> decode_key_hex32(std::string_view text) {
  const Error invalid{std::string(kInvalidSecretLengthText)};
  if (text.size() != kKeyLen * 2) return invalid;
  auto raw = from_hex(text);
  if (!raw) return invalid;
  SecretKey32 key;
  std::memcpy(key.bytes().data(), raw->data(), kKeyLen);
  zeroize_bytes(std::span(reinterpret_cast<std::uint8_t*>(raw->data()), raw->size()));
  return key;
}

SecretKey32 generate_data_key() {
  SecretKey32 key;
  fill_random(key.bytes());
  return key;
}

UploadCipher::UploadCipher(std::string file_id, std::string object_key, SecretKey32&& data_key)
    : file_id_(std::move(file_id)), object_key_(std::move(object_key)), data_key_(std::move(data_key)) {
  fill_random(nonce_seed_);
}

std::array<std::uint8_t, kAeadNonceLen> UploadCipher::derive_part_nonce(std::uint32_t part_number) const {
  Blake3Hasher hasher;
  hasher.update(kPartNonceLabel);
  hasher.update(file_id_);
  hasher.update(object_key_);
  hasher.update(nonce_seed_);
  const std::uint8_t number[4] = {static_cast<std::uint8_t>(part_number >> 24),
                                  static_cast<std::uint8_t>(part_number >> 16),
                                  static_cast<std::uint8_t>(part_number >> 8),
                                  static_cast<std::uint8_t>(part_number)};
  hasher.update(number);
  const Blake3Digest digest = hasher.finalize();
  std::array<std::uint8_t, kAeadNonceLen> nonce;
  std::memcpy(nonce.data(), digest.data(), kAeadNonceLen);
  return nonce;
}

std::string UploadCipher::part_associated_data(std::uint32_t part_number,
                                                std::uint64_t plaintext_len) const {
  std::string aad(kPartAadPrefix);
  aad += file_id_;
  aad += ':';
  aad += object_key_;
  aad += ':';
  aad += std::to_string(part_number);
  aad += ':';
  aad += std::to_string(plaintext_len);
  return aad;
}

Result<EncryptedPart> UploadCipher::encrypt_part(std::uint32_t part_number,
                                                 std::span<const std::uint8_t> plaintext) const {
  ensure_sodium();
  const auto nonce = derive_part_nonce(part_number);
  const std::string aad = part_associated_data(part_number, plaintext.size());
  EncryptedPart part;
  part.ciphertext.resize(plaintext.size() + kAeadTagLen);
  unsigned long long written = 0;
  SecretKey32 key_copy = data_key_;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      part.ciphertext.data(), &written, plaintext.data(), plaintext.size(),
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce.data(),
      key_copy.bytes().data());
  if (rc != 0 || written != part.ciphertext.size()) return Error(std::string(kEncryptionFailedText));
  part.part_number = part_number;
  part.plaintext_len = plaintext.size();
  part.ciphertext_len = part.ciphertext.size();
  part.nonce_hex = hex_lower(nonce);
  Blake3Hasher plain_hash;
  plain_hash.update(plaintext);
  part.plaintext_hash_hex = plain_hash.finalize_hex();
  Blake3Hasher cipher_hash;
  cipher_hash.update(part.ciphertext);
  part.ciphertext_hash_hex = cipher_hash.finalize_hex();
  return part;
}

Result<WrappedDataKey> UploadCipher::wrap_data_key(const SecretKey32& wrapping_key) const {
  ensure_sodium();
  std::array<std::uint8_t, kAeadNonceLen> nonce;
  fill_random(nonce);
  std::string aad(kDataKeyWrapAadPrefix);
  aad += file_id_;
  std::array<std::uint8_t, kKeyLen + kAeadTagLen> out{};
  unsigned long long written = 0;
  SecretKey32 key_copy = wrapping_key;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data(), &written, data_key_.bytes().data(), kKeyLen,
      reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce.data(),
      key_copy.bytes().data());
  if (rc != 0 || written != out.size()) return Error(std::string(kEncryptionFailedText));
  return WrappedDataKey{std::string(kDataKeyWrapAlgorithm), hex_lower(nonce), hex_lower(out)};
}

std::string keyed_mac_hex(const SecretKey32& key, std::string_view label, std::string_view data) {
  Blake3Hasher hasher = Blake3Hasher::keyed(key.span());
  hasher.update(label);
  hasher.update(data);
  return hasher.finalize_hex();
}

}  // namespace corvane::uploader
