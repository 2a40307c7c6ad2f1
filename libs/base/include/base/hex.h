// Hexadecimal text and digests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

// Two lower-case hex digits per byte.
std::string to_hex_lower(std::string_view bytes);

// Bytes of an even-length hex text (either letter case); an error for anything else.
Result<std::string> from_hex(std::string_view hex);

// SHA-256 of the bytes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// The text when it is a SHA-256 digest in hex (exactly 64 ASCII hex digits, either letter case),
// else nothing; nothing stays nothing.
std::optional<std::string> is_sha256_hex(std::optional<std::string> text);

// Equality whose time depends only on the lengths, for comparing secrets.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace corvane
