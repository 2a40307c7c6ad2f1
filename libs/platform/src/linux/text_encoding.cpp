#include "platform/text_encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "text_encoding_names.h"

namespace corvane::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The size of the charset's code unit: what is skipped after an invalid sequence, so that a
// two- or four-byte encoding stays in step.
std::size_t code_unit_size(std::string_view name) {
  auto starts = [&](std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts("utf-16") || starts("utf16") || starts("ucs-2") || starts("ucs2")) return 2;
  if (starts("utf-32") || starts("utf32") || starts("ucs-4") || starts("ucs4")) return 4;
  return 1;
}

}  // namespace

std::optional<std::string> decode_text_to_utf8(std::string_view charset, std::string_view bytes) {
  if (!is_charset_name(charset)) return std::nullopt;
  const std::string from(charset);
  iconv_t converter = iconv_open("UTF-8", from.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const std::size_t unit = code_unit_size(charset);
  std::string out;
  out.reserve(bytes.size() * 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* next = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t done = iconv(converter, &in, &in_left, &next, &room);
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    if (done != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ: an invalid sequence; EINVAL: an incomplete one at the end. One code unit (a byte,
    // or what is left of the text) is replaced and skipped, and the converter starts afresh.
    out.append(kReplacement);
    const std::size_t skip = std::min(unit, in_left);
    in += skip;
    in_left -= skip;
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful encoding's final shift sequence.
  char* next = buffer;
  std::size_t room = sizeof buffer;
  iconv(converter, nullptr, nullptr, &next, &room);
  out.append(buffer, static_cast<std::size_t>(next - buffer));
  iconv_close(converter);
  return out;
}

}  // namespace corvane::platform
