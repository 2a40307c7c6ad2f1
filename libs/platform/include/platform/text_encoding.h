// Text in a named character set turned into UTF-8. Only names made of ASCII letters, digits and
// "-_.:" (at most 40 characters) are looked up, so no conversion option ("//TRANSLIT") or path
// can be passed through a name.
//
// Windows: the code page of the name through MultiByteToWideChar: the labels servers send for
// UTF-8, GBK and GB2312 (936), GB18030 (54936), Big5 (950), Shift_JIS (932), EUC-JP (20932),
// EUC-KR (949), the ISO 8859 parts, KOI8, TIS-620, Mac Roman and US-ASCII, and the numbered names
// "cp<N>", "windows-<N>", "ibm<N>" of code pages the system has; UTF-16 (LE, BE, or by its
// byte-order mark, big-endian without one) is decoded by hand. A single byte that a double-byte
// code page leaves unassigned (Windows maps it to a C1 control or a private-use character) is
// invalid. Stand-in: iconv from the C library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// `bytes` in `charset` as UTF-8, every byte sequence that is not valid in the charset replaced by
// U+FFFD (one per byte, one per code unit in UTF-16 and UTF-32, and the text after it decoded as
// usual); nothing when the charset is unknown.
std::optional<std::string> decode_text_to_utf8(std::string_view charset, std::string_view bytes);

}  // namespace corvane::platform
