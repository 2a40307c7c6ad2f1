// Text in a named character set turned into UTF-8 (on Windows: the code page of the name, e.g.
// "gbk" = 936, "big5" = 950, "shift_jis" = 932, through MultiByteToWideChar).
//
// Stand-in: iconv from the C library. Only names made of ASCII letters, digits and "-_.:" (at
// most 40 characters) are looked up, so no conversion option ("//TRANSLIT") or path can be
// passed through a name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// `bytes` in `charset` as UTF-8, every byte sequence that is not valid in the charset replaced by
// U+FFFD; nothing when the charset is unknown.
std::optional<std::string> decode_text_to_utf8(std::string_view charset, std::string_view bytes);

}  // namespace corvane::platform
