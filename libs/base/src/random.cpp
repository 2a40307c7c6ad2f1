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
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}

}  // namespace corvane
