#include "platform/text_encoding.h"

#include <iconv.h>

#include <cerrno>

namespace corvane::platform {
namespace {

constexpr std::size_t kMaxCharsetName = 40;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_charset_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxCharsetName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_text_to_utf8(std::string_view charset, std::string_view bytes) {
  if (!is_charset_name(charset)) return std::nullopt;
  const std::string from(charset);
  iconv_t converter = iconv_open("UTF-8", from.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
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
    // EILSEQ: an invalid sequence; EINVAL: an incomplete one at the end. One byte is replaced
    // and skipped, and the converter starts afresh after it.
    out.append(kReplacement);
    ++in;
    --in_left;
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
