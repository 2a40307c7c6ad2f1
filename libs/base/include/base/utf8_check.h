// UTF-8 validation with the standard error texts, which name the offending byte index:
//   "invalid utf-8 sequence of {n} bytes from index {i}"   (n: length of the bad sequence)
//   "incomplete utf-8 byte sequence from index {i}"         (the text ends inside a character)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The error text for the first invalid sequence, or nothing when the text is valid UTF-8.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace corvane
