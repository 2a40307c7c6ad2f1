/*
 * Supplies random bytes from OpenSSL, as raw bytes, hex text or version 4 UUIDs. The hex and UUID
 * functions draw through fill_random, which ends the process on failure, so callers never see a
 * partly filled buffer.
 */
#include "base/random.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <openssl/rand.h>

#include "base/hex.h"

namespace corvane {

void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its length as an int, so a larger span is filled in several calls.
    const std::size_t chunk = std::min<std::size_t>(out.size(), std::numeric_limits<int>::max());
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      std::fputs("fatal: the system random source failed\n", stderr);
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

std::string random_hex(std::size_t byte_count) {
  std::string bytes(byte_count, '\0');
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  return to_hex_lower(bytes);
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b);
  return uuid_v4_text(b);
}

// Formats bytes given by the caller, so equal input gives equal text. The 36 characters are 32
// digits and the hyphens at 8, 13, 18 and 23.
std::string uuid_v4_text(std::span<const std::uint8_t, 16> random) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < random.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the hyphen stays
    std::uint8_t byte = random[i];
    if (i == 6) byte = static_cast<std::uint8_t>((byte & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits: 0xff becomes 0xbf, and the first digit is 8, 9, a or b.
    if (i == 8) byte = static_cast<std::uint8_t>((byte & 0x3f) | 0x80);  // RFC 4122 variant
    text[at++] = kDigits[byte >> 4];
    text[at++] = kDigits[byte & 0x0f];
  }
  return text;
}

}  // namespace corvane
