// Random values from the system's secure random source. A failure of that source ends the
// process: nothing that needs these values can go on safely without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvane {

void fill_random(std::span<std::uint8_t> out);

// `byte_count` random bytes as lower-case hex (two characters per byte).
std::string random_hex(std::size_t byte_count);

// A fresh version-4 UUID in its 36-character lower-case hyphenated form.
std::string new_uuid_v4();

// The version-4 UUID made of 16 random bytes (its version and variant bits set), in the same form.
std::string uuid_v4_text(std::span<const std::uint8_t, 16> random);

}  // namespace corvane
