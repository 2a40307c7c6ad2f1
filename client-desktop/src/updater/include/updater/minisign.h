// Minisign public keys and signatures, and their verification (Ed25519 through libsodium).
//
// Public key file: an "untrusted comment: " line, then base64 of "Ed" + key id (8 bytes) +
// Ed25519 public key (32 bytes). Signature file: an "untrusted comment: " line; base64 of the
// algorithm ("Ed": the signature covers the data itself; "ED": it covers the data's BLAKE2b-512
// hash) + key id (8 bytes) + Ed25519 signature (64 bytes); a "trusted comment: " line; base64 of
// the global signature (64 bytes), which covers the data signature followed by the trusted
// comment's text. A signature verifies only when its key id is the key's, the data signature
// holds and the global signature holds.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::client::updater {

enum class SignatureAlgorithm { legacy, prehashed };  // "Ed", "ED"

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file (comment line and key line), or the key line alone.
Result<MinisignPublicKey> parse_public_key(std::string_view text);
// The text of a signature file (four lines).
Result<MinisignSignature> parse_signature(std::string_view text);

// Standard base64 (with padding) of a whole file, as the updater's settings and manifests carry
// public keys and signatures; fails for anything else.
Result<std::string> decode_base64_file(std::string_view text);

// Verifies `data` against the signature with the key; the error says which check failed.
Status verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                        std::span<const std::uint8_t> data);

// The key id as minisign prints it: the id read as a little-endian number, in upper-case hex
// without leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace corvane::client::updater
