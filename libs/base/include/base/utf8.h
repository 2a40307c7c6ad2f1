// UTF-8 text checks shared by readers of outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// Decodes the sequence at `offset`: its length, or 0 when the bytes there are not a valid
// sequence (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t decode_utf8(std::string_view text, std::size_t offset, std::uint32_t& code_point);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF). A surrogate gets the same three-byte
// form, which is no valid UTF-8: the generalized UTF-8 that carries unpaired surrogates of Windows
// texts.
void append_utf8(std::uint32_t code_point, std::string& out);

// Bytes that are not valid UTF-8 become U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Characters with the Unicode White_Space property.
bool is_unicode_whitespace(std::uint32_t code_point);

// The text without Unicode white space at either end (valid UTF-8 expected; invalid bytes are
// never trimmed).
std::string_view trim_unicode_whitespace(std::string_view text);

// The first `max_chars` Unicode scalar values of the text (an invalid byte counts as one).
std::string truncate_chars(std::string_view text, std::size_t max_chars);

}  // namespace corvane
