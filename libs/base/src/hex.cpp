/*
 * Converts between bytes and hex text and computes SHA-256 digests, either raw or as lower-case
 * hex. hex_value decides which characters count as hex digits both for decoding and for checking a
 * digest's text, so the two accept the same alphabet.
 */
#include "base/hex.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvane {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kDigits
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0f];
  }
  return hex;
}

// Accepts both letter cases and turns empty text into empty bytes. Each pair gives one byte: "4f"
// is 4 << 4 | 15, or 0x4f.
Result<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error("hex text has an odd length");
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return Error("hex text holds a character that is not a hex digit");
    bytes += static_cast<char>((high << 4) | low);
  }
  return bytes;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Only an allocation failure inside the library gets here.
    std::fputs("fatal: SHA-256 computation failed\n", stderr);
    std::abort();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return to_hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Hands the text back unchanged, upper-case digits included, so callers that compare digests as
// text must settle the case themselves.
std::optional<std::string> is_sha256_hex(std::optional<std::string> text) {
  if (!text || text->size() != 64) return std::nullopt;
  for (const char c : *text) {
    if (hex_value(c) < 0) return std::nullopt;
  }
  return text;
}

// CRYPTO_memcmp needs equal lengths, hence the check before it. Its running time does not depend
// on where the bytes differ.
bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane
