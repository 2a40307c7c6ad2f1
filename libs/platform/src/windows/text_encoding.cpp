// Text of a named charset as UTF-8 on Windows: the charset's code page through
// MultiByteToWideChar, the UTF-16 forms by hand. Invalid byte sequences become U+FFFD, one per
// byte (per code unit for UTF-16), as the stand-in's iconv loop does.
#include "platform/text_encoding.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "text_encoding_names.h"
#include "wide_text.h"

namespace corvane::platform {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// Charsets that are not a code page of MultiByteToWideChar.
constexpr UINT kUtf8 = 65001;
constexpr UINT kUtf16Le = 1200;
constexpr UINT kUtf16Be = 1201;
// Byte order from the byte-order mark, big-endian without one. A numbered name ("cp936") has at
// most five digits, so it never names this value.
constexpr UINT kUtf16 = 100000;
constexpr UINT kAscii = 20127;
constexpr UINT kGb18030 = 54936;

struct Charset {
  std::string_view name;
  UINT code_page;
};

// Names as servers send them (the Encoding Standard's labels and the usual aliases), lower case.
constexpr Charset kCharsets[] = {
    {"utf-8", kUtf8},       {"utf8", kUtf8},         {"unicode-1-1-utf-8", kUtf8},
    {"utf-16le", kUtf16Le}, {"utf-16be", kUtf16Be},  {"utf-16", kUtf16},
    {"us-ascii", kAscii},   {"ascii", kAscii},       {"gbk", 936},
    {"gb2312", 936},        {"gb_2312", 936},        {"gb_2312-80", 936},
    {"chinese", 936},       {"csgb2312", 936},       {"iso-ir-58", 936},
    {"x-gbk", 936},         {"euc-cn", 936},         {"gb18030", kGb18030},
    {"big5", 950},          {"big5-hkscs", 950},     {"cn-big5", 950},
    {"csbig5", 950},        {"x-x-big5", 950},       {"shift_jis", 932},
    {"shift-jis", 932},     {"sjis", 932},           {"ms_kanji", 932},
    {"csshiftjis", 932},    {"windows-31j", 932},    {"x-sjis", 932},
    {"euc-jp", 20932},      {"x-euc-jp", 20932},     {"euc-kr", 949},
    {"cseuckr", 949},       {"ks_c_5601-1987", 949}, {"ks_c_5601-1989", 949},
    {"ksc5601", 949},       {"ksc_5601", 949},       {"korean", 949},
    {"iso-ir-149", 949},    {"csksc56011987", 949},  {"uhc", 949},
    {"iso-8859-1", 28591},  {"iso8859-1", 28591},    {"iso_8859-1", 28591},
    {"latin1", 28591},      {"l1", 28591},           {"csisolatin1", 28591},
    {"iso-8859-2", 28592},  {"iso-8859-3", 28593},   {"iso-8859-4", 28594},
    {"iso-8859-5", 28595},  {"iso-8859-6", 28596},   {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},  {"iso-8859-9", 28599},   {"iso-8859-13", 28603},
    {"iso-8859-15", 28605}, {"latin9", 28605},       {"koi8-r", 20866},
    {"koi8-u", 21866},      {"tis-620", 874},        {"macintosh", 10000},
    {"mac", 10000},
};

// Code pages that MultiByteToWideChar cannot check (MB_ERR_INVALID_CHARS is refused) or that are
// no single- or double-byte code page of its own.
bool checkable_code_page(UINT code_page) {
  if (code_page >= 50220 && code_page <= 50229) return false;
  if (code_page >= 57002 && code_page <= 57011) return false;
  return code_page != 42 && code_page != 52936 && code_page != 65000 && code_page != kUtf8 &&
         code_page != kUtf16Le && code_page != kUtf16Be && code_page != 12000 && code_page != 12001;
}

// "cp936", "windows-1252", "ibm866", "x-cp1251": the number, when the rest is digits.
std::optional<UINT> numbered_code_page(std::string_view name) {
  for (std::string_view prefix : {"x-cp", "cp", "windows-", "ibm"}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    UINT number = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<UINT>(c - '0');
    }
    return number;
  }
  return std::nullopt;
}

std::optional<UINT> code_page_of(std::string_view charset) {
  std::string name(charset);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Charset& known : kCharsets) {
    if (known.name == name) return known.code_page;
  }
  auto number = numbered_code_page(name);
  if (number && *number == kUtf8) return kUtf8;
  if (!number || !checkable_code_page(*number)) return std::nullopt;
  return number;
}

// The units decoded, or nothing when they are not valid in the code page.
bool decode_units(UINT code_page, std::string_view bytes, std::wstring& out) {
  if (bytes.empty()) return true;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int size = ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
  if (size <= 0) return false;
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(size));
  ::MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                        out.data() + at, size);
  return true;
}

bool double_byte(UINT code_page) {
  CPINFO info{};
  return ::GetCPInfo(code_page, &info) && info.MaxCharSize == 2;
}

// Windows gives the single bytes that a double-byte code page leaves unassigned a C1 control or
// a private-use character, so that they survive a round trip; they are not text.
bool unassigned(wchar_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF);
}

// The character that `bytes` (one whole character of the code page) stands for, if it is one.
bool decode_character(UINT code_page, bool double_byte_page, std::string_view bytes, std::wstring& out) {
  std::wstring unit;
  if (!decode_units(code_page, bytes, unit)) return false;
  if (double_byte_page && bytes.size() == 1 && static_cast<unsigned char>(bytes[0]) >= 0x80 &&
      unit.size() == 1 && unassigned(unit[0])) {
    return false;
  }
  out += unit;
  return true;
}

// The length of the character that starts at `at` in the code page's structure (1 when it cannot
// start one).
std::size_t unit_length(UINT code_page, bool double_byte_page, std::string_view bytes, std::size_t at) {
  const auto byte = static_cast<unsigned char>(bytes[at]);
  if (code_page == kGb18030) {
    if (byte < 0x81 || byte > 0xFE || at + 1 >= bytes.size()) return 1;
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return second >= 0x30 && second <= 0x39 ? 4 : 2;
  }
  return double_byte_page && ::IsDBCSLeadByteEx(code_page, byte) ? 2 : 1;
}

// Character by character: what decodes is kept, each byte that starts nothing valid is U+FFFD.
std::wstring decode_with_replacements(UINT code_page, std::string_view bytes) {
  const bool double_byte_page = double_byte(code_page);
  std::wstring out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t length =
        std::min(unit_length(code_page, double_byte_page, bytes, at), bytes.size() - at);
    if (decode_character(code_page, double_byte_page, bytes.substr(at, length), out)) {
      at += length;
    } else {
      out += kReplacement;
      ++at;
    }
  }
  return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::wstring wide;
  wide.reserve(bytes.size() / 2 + 1);
  std::size_t at = 0;
  for (; at + 1 < bytes.size(); at += 2) {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    wide += static_cast<wchar_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  }
  std::string out = win32::to_utf8_lossy(wide);  // unpaired surrogates become U+FFFD
  if (at < bytes.size()) out += "\xEF\xBF\xBD";
  return out;
}

std::string decode_ascii(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_text_to_utf8(std::string_view charset, std::string_view bytes) {
  if (!is_charset_name(charset)) return std::nullopt;
  const std::optional<UINT> code_page = code_page_of(charset);
  if (!code_page) return std::nullopt;
  switch (*code_page) {
    case kUtf8:
      return to_valid_utf8(bytes);
    case kUtf16Le:
      return decode_utf16(bytes, false);
    case kUtf16Be:
      return decode_utf16(bytes, true);
    case kUtf16:
      if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
      if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
      return decode_utf16(bytes, true);
    case kAscii:
      return decode_ascii(bytes);
    default:
      break;
  }
  if (!::IsValidCodePage(*code_page)) return std::nullopt;
  // The whole text at once; character by character only when something in it is not valid (or
  // may be an unassigned byte of a double-byte code page).
  std::wstring decoded;
  if (!decode_units(*code_page, bytes, decoded) ||
      (double_byte(*code_page) && std::any_of(decoded.begin(), decoded.end(), unassigned))) {
    decoded = decode_with_replacements(*code_page, bytes);
  }
  return win32::to_utf8_lossy(decoded);
}

}  // namespace corvane::platform
