/*
 * Encrypts the parts of one file with XChaCha20-Poly1305, wraps the data key under another key,
 * and supplies the key, hex and keyed-hash helpers around that. A cipher holds one data key and
 * one random seed, and sealing does not change it, so a part's nonce and associated data follow
 * from its number and length alone and parts can be sealed in any order. Sealing happens in place
 * and leaves the hashes out; encrypt_part() works on a copy and adds them.
 */
#include "uploader/upload_crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/blake3.h"
#include "base/hex.h"
#include "base/random.h"
#include "uploader/crypto_labels.h"
#include "uploader/upload_errors.h"

namespace corvane::uploader {
namespace {

// Slices of a part stay in the processor's cache while they are encrypted and authenticated.
static_assert(UploadCipher::kSliceBytes % 64 == 0, "a slice is whole ChaCha20 blocks");

// The function-local static runs sodium_init() once, even when threads arrive together. It returns
// 1 when the library was set up already, so only a negative result is a failure.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // the AEAD cannot run without the library set up
    return true;
  }();
  (void)ready;
}

}  // namespace

void zeroize_bytes(std::span<std::uint8_t> bytes) {
  sodium_memzero(bytes.data(), bytes.size());
}

void zeroize_key32(std::array<std::uint8_t, kKeyLen>& key) {
  zeroize_bytes(key);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hex_lower(std::string_view bytes) {
  return to_hex_lower(bytes);
}

Result<SecretKey32> decode_key_hex32(std::string_view text) {
  const Error invalid{std::string(kInvalidSecretLengthText)};
  // 64 digits for a 32-byte key; checked first, so that the copy below has kKeyLen bytes to read.
  if (text.size() != kKeyLen * 2) return invalid;
  auto raw = from_hex(text);
  if (!raw) return invalid;
  SecretKey32 key;
  std::memcpy(key.bytes().data(), raw->data(), kKeyLen);
  // The decoded copy holds the key too and would be freed with it still inside.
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
  // A fresh seed for each cipher keeps nonces apart even if the ids and the key are the same.
  fill_random(nonce_seed_);
}

// Hashes label, ids, seed and number, and keeps the first 24 bytes of the digest. The same number
// gives the same nonce, so one cipher must not seal two different plaintexts under one part
// number: their keystreams would be equal.
std::array<std::uint8_t, kAeadNonceLen> UploadCipher::derive_part_nonce(std::uint32_t part_number) const {
  Blake3Hasher hasher;
  hasher.update(kPartNonceLabel);
  hasher.update(file_id_);
  hasher.update(object_key_);
  hasher.update(nonce_seed_);
  // Most significant byte first whatever the machine: part 258 is hashed as 00 00 01 02.
  const std::uint8_t number[4] = {
      static_cast<std::uint8_t>(part_number >> 24), static_cast<std::uint8_t>(part_number >> 16),
      static_cast<std::uint8_t>(part_number >> 8), static_cast<std::uint8_t>(part_number)};
  hasher.update(number);
  const Blake3Digest digest = hasher.finalize();
  std::array<std::uint8_t, kAeadNonceLen> nonce;
  std::memcpy(nonce.data(), digest.data(), kAeadNonceLen);
  return nonce;
}

// The text for part 3 of 1000 bytes ends in :3:1000. The tag covers it, so a part given another
// number, file or object does not authenticate; decryption has to build the same bytes.
std::string UploadCipher::part_associated_data(std::uint32_t part_number, std::uint64_t plaintext_len) const {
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
  std::vector<std::uint8_t> buffer(plaintext.size() + kAeadTagLen);
  if (!plaintext.empty()) std::memcpy(buffer.data(), plaintext.data(), plaintext.size());
  CORVANE_TRY(EncryptedPart part, seal_part_in_place(part_number, buffer));
  part.plaintext_hash_hex =
      blake3_hex(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  part.ciphertext_hash_hex =
      blake3_hex(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  part.ciphertext = std::move(buffer);
  return part;
}

Result<EncryptedPart> UploadCipher::seal_part_in_place(std::uint32_t part_number,
                                                       std::span<std::uint8_t> buffer) const {
  return seal_part_in_place(part_number, buffer, SliceVisitors{});
}

// The buffer holds the plaintext followed by room for the tag. visitors.before sees a slice as
// plaintext, visitors.after as ciphertext, and false from either stops the work: the buffer is
// then left without a tag, perhaps partly encrypted, and cannot be used.
Result<EncryptedPart> UploadCipher::seal_part_in_place(std::uint32_t part_number,
                                                       std::span<std::uint8_t> buffer,
                                                       const SliceVisitors& visitors) const {
  ensure_sodium();
  if (buffer.size() < kAeadTagLen) return Error(std::string(kEncryptionFailedText));
  const std::size_t len = buffer.size() - kAeadTagLen;
  // The ChaCha20 block counter (32 bits, from 1) must not wrap.
  if (len / 64 >= 0xFFFFFFFFull) return Error(std::string(kEncryptionFailedText));
  const auto nonce = derive_part_nonce(part_number);
  const std::string aad = part_associated_data(part_number, len);

  // XChaCha20-Poly1305 (IETF) as libsodium defines it, in streaming form: a subkey from
  // HChaCha20 over the nonce's first 16 bytes, then ChaCha20-Poly1305 with four zero bytes and
  // the nonce's last 8 bytes; the Poly1305 key is the first keystream block, the message is
  // encrypted from block 1, and the tag covers the associated data, the ciphertext (each padded
  // to 16 bytes) and their two lengths. Each slice is encrypted and authenticated while it is
  // still in the processor's cache.
  SecretKey32 subkey;
  crypto_core_hchacha20(subkey.bytes().data(), nonce.data(), data_key_.bytes().data(), nullptr);
  unsigned char inner_nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {0};
  std::memcpy(inner_nonce + 4, nonce.data() + crypto_core_hchacha20_INPUTBYTES, 8);
  unsigned char block0[64] = {0};
  crypto_stream_chacha20_ietf(block0, sizeof block0, inner_nonce, subkey.bytes().data());
  crypto_onetimeauth_poly1305_state mac;
  crypto_onetimeauth_poly1305_init(&mac, block0);
  sodium_memzero(block0, sizeof block0);
  static const unsigned char kPad[16] = {0};
  crypto_onetimeauth_poly1305_update(&mac, reinterpret_cast<const unsigned char*>(aad.data()), aad.size());
  // Zeros up to the next multiple of 16: 50 bytes need (16 - 50) & 15 = 14, and 48 need none. The
  // unsigned wrap does not matter, as only the low four bits count.
  crypto_onetimeauth_poly1305_update(&mac, kPad, (0x10 - aad.size()) & 0xF);
  for (std::size_t offset = 0; offset < len; offset += kSliceBytes) {
    const std::size_t n = std::min(kSliceBytes, len - offset);
    std::uint8_t* slice = buffer.data() + offset;
    if (visitors.before != nullptr && !visitors.before(visitors.context, offset, n)) {
      sodium_memzero(&mac, sizeof mac);
      return Error(std::string(kEncryptionStoppedText));
    }
    // Slices start on a block boundary, so the counter follows from the offset: 65536 is 1024
    // blocks in and uses counter 1025.
    crypto_stream_chacha20_ietf_xor_ic(slice, slice, n, inner_nonce,
                                       static_cast<std::uint32_t>(1 + offset / 64), subkey.bytes().data());
    crypto_onetimeauth_poly1305_update(&mac, slice, n);
    if (visitors.after != nullptr && !visitors.after(visitors.context, offset, n)) {
      sodium_memzero(&mac, sizeof mac);
      return Error(std::string(kEncryptionStoppedText));
    }
  }
  crypto_onetimeauth_poly1305_update(&mac, kPad, (0x10 - len) & 0xF);
  unsigned char lengths[16];
  const std::uint64_t aad_len = aad.size();
  const std::uint64_t text_len = len;
  // Both lengths go in as 64-bit little-endian: 300 is 2C 01 and six zeros.
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<unsigned char>(aad_len >> (8 * i));
    lengths[8 + i] = static_cast<unsigned char>(text_len >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(&mac, lengths, sizeof lengths);
  crypto_onetimeauth_poly1305_final(&mac, buffer.data() + len);
  sodium_memzero(&mac, sizeof mac);

  EncryptedPart part;
  part.part_number = part_number;
  part.plaintext_len = len;
  part.ciphertext_len = buffer.size();
  part.nonce_hex = hex_lower(nonce);
  return part;
}

Result<WrappedDataKey> UploadCipher::wrap_data_key(const SecretKey32& wrapping_key) const {
  ensure_sodium();
  std::array<std::uint8_t, kAeadNonceLen> nonce;
  // Random, not derived: the wrapping key may serve many ciphers, and each wrap under it needs a
  // nonce of its own.
  fill_random(nonce);
  std::string aad(kDataKeyWrapAadPrefix);
  // Binds the wrapped key to its file id; unwrapping with another id fails.
  aad += file_id_;
  std::array<std::uint8_t, kKeyLen + kAeadTagLen> out{};
  unsigned long long written = 0;
  SecretKey32 key_copy = wrapping_key;
  const int rc =
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, data_key_.bytes().data(), kKeyLen,
                                                 reinterpret_cast<const unsigned char*>(aad.data()),
                                                 aad.size(), nullptr, nonce.data(), key_copy.bytes().data());
  if (rc != 0 || written != out.size()) return Error(std::string(kEncryptionFailedText));
  return WrappedDataKey{std::string(kDataKeyWrapAlgorithm), hex_lower(nonce), hex_lower(out)};
}

std::string keyed_mac_hex(const SecretKey32& key, std::string_view label, std::string_view data) {
  Blake3Hasher hasher = Blake3Hasher::keyed(key.span());
  // The label goes in ahead of the data, so one key gives different MACs for different uses of the
  // same data.
  hasher.update(label);
  hasher.update(data);
  return hasher.finalize_hex();
}

}  // namespace corvane::uploader
