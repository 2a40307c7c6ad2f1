// Text rules of the command-line tool's settings.
#pragma once

#include <string_view>

namespace corvane::cvcli {

// `text` without Unicode white space (the White_Space property: space, tab, line breaks,
// no-break space, ideographic space, ...) at either end. Bytes that are not valid UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view text);

// Empty after trimming Unicode white space.
bool is_blank(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Number of code points in well-formed UTF-8 text (continuation bytes are not counted).
std::size_t count_code_points(std::string_view text);

}  // namespace corvane::cvcli
