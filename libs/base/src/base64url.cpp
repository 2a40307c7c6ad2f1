/*
 * Converts between bytes and unpadded base64url text. Both directions push their bits through a
 * 32-bit accumulator, and the decoder takes only text that the encoder could have written.
 */
#include "base/base64url.h"

#include <cstdint>

namespace corvane {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int digit_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : bytes) {
    // Bits already written drift up and fall off the unsigned accumulator; just the low `bits`
    // ones still count.
    acc = (acc << 8) | static_cast<std::uint8_t>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

Result<std::string> base64url_decode(std::string_view text) {
  // A single leftover digit holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Error("invalid base64url length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = digit_value(c);
    if (value < 0) return Error("invalid base64url character");
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "Zw" gives "g" and leaves four zero bits; "Zx" would leave 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return Error("invalid base64url trailing bits");
  return out;
}

}  // namespace corvane
