/*
 * Turns minisign key and signature texts into fixed-size structs and checks package bytes against
 * them. Both parsers split the text into lines, decode the base64 and check the decoded length
 * before reading anything by offset. Parsing establishes only the format; whether a signature
 * holds is decided in verify_signature, which takes the two parsed structs. Key and signature
 * files that arrive wrapped in a further layer of base64 go through decode_base64_file first.
 * Failures come back as error values that say which part was wrong.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace corvane::client::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A signature or key file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxFileText = 8192;

// The returned views point into the given text, which must outlive them. Trailing blank lines are
// dropped but inner ones stay and count: "a\r\nb\n\n" gives "a" and "b", while "a\n\nb" gives
// three lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::string_view what) {
  if (text.empty()) return Error(std::string(what) + " is empty");
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text is
  // large enough; it is cut to the real length after decoding.
  std::vector<std::uint8_t> bytes(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so a space or line break inside the text is an error. Given an end
  // pointer, libsodium stops at the first foreign character and still reports success, so only
  // comparing that pointer with the end of the text catches trailing rubbish.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error(std::string(what) + " is not valid base64");
  }
  bytes.resize(length);
  return bytes;
}

bool ensure_sodium() {
  // The static runs the initialisation once, even with several threads calling. sodium_init
  // returns 1 when the library was already initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> decode_base64_file(std::string_view text) {
  // 16384 encoded characters hold at most 12288 bytes; the parsers then apply their own limit of
  // 8192 to the decoded text.
  if (text.size() > kMaxFileText * 2) return Error("the encoded file is too long");
  // Trailing line ends and spaces are removed here because the decoder would refuse them. Text
  // made up only of these becomes empty and is reported as such.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  auto bytes = decode_base64(text, "the encoded file");
  if (!bytes) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  if (text.size() > kMaxFileText) return Error("invalid minisign public key: too long");
  auto lines = split_lines(text);
  // Dropping the comment line brings both accepted forms to a single key line. Two lines without
  // the expected prefix are left alone and fail the next check.
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return Error("invalid minisign public key: expected a comment line and a key line");
  auto bytes = decode_base64(lines[0], "the minisign public key");
  if (!bytes) return bytes.error().context("invalid minisign public key");
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, which is why the copies below start
  // at offsets 2 and 10.
  if (bytes->size() != 42) return Error("invalid minisign public key: wrong length");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return Error("invalid minisign public key: unsupported algorithm");
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_signature(std::string_view text) {
  if (text.size() > kMaxFileText) return Error("invalid minisign signature: too long");
  auto lines = split_lines(text);
  // The line count is tested first, so the indexing after it stays in range.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return Error("invalid minisign signature: expected four lines with an untrusted and a trusted comment");
  }
  auto signature_bytes = decode_base64(lines[1], "the signature");
  if (!signature_bytes) return signature_bytes.error().context("invalid minisign signature");
  // 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (signature_bytes->size() != 74) return Error("invalid minisign signature: wrong signature length");
  MinisignSignature signature;
  const std::uint8_t a = (*signature_bytes)[0];
  const std::uint8_t b = (*signature_bytes)[1];
  if (a == 'E' && b == 'd') {
    signature.algorithm = SignatureAlgorithm::legacy;
  } else if (a == 'E' && b == 'D') {
    signature.algorithm = SignatureAlgorithm::prehashed;
  } else {
    return Error("invalid minisign signature: unsupported algorithm");
  }
  std::copy_n(signature_bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(signature_bytes->begin() + 10, 64, signature.signature.begin());
  // Kept byte for byte after the prefix, because the global signature covers this text; trimming
  // it any further would make a good signature fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3], "the global signature");
  if (!global) return global.error().context("invalid minisign signature");
  if (global->size() != 64) return Error("invalid minisign signature: wrong global signature length");
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

Status verify_signature(const MinisignPublicKey& key, const MinisignSignature& signature,
                        std::span<const std::uint8_t> data) {
  if (!ensure_sodium()) return Error("signature verification is unavailable: libsodium failed to initialise");
  // Comparing ids first gives an error naming both keys instead of a bare mismatch. The id is only
  // a label, and the Ed25519 checks below still have to pass.
  if (signature.key_id != key.key_id) {
    return Error("the package was signed with key " + key_id_text(signature.key_id) +
                 ", not with the trusted key " + key_id_text(key.key_id));
  }
  int verified = -1;
  if (signature.algorithm == SignatureAlgorithm::prehashed) {
    // The longest digest is 64 bytes, the BLAKE2b-512 that the prehashed form signs. The length is
    // an input to BLAKE2b, so a shorter digest would be a different hash and not a prefix of this
    // one.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    crypto_generichash_update(&state, data.data(), data.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    verified =
        crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return Error("the package signature does not match its content");
  // The signed message is the 64 signature bytes followed directly by the comment, so a
  // 20-character comment gives 84 bytes. This ties the comment to this one signature: it cannot be
  // edited or moved to another package.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return Error("the signature's trusted comment does not match its global signature");
  }
  return ok_status();
}

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Walks from the last byte to the first because the id is little-endian: bytes 2A 01 followed by
  // six zeros become 000000000000012A and then "12A".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    text += kDigits[*it >> 4];
    text += kDigits[*it & 0x0f];
  }
  // minisign prints the number with "%" PRIX64, so an id whose top digits are 0 is shorter.
  const auto first = text.find_first_not_of('0');
  // An id of all zeros has no digit left to start from and is printed as "0".
  return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace corvane::client::updater
