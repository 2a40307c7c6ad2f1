// The path-text rules of platform/machine.h that do not depend on the system.
#include "machine_common.h"

#include <cctype>

#include "platform/machine.h"

namespace corvane::platform {

namespace path_text {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool has_drive_prefix(std::string_view text) {
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

std::string_view strip_verbatim(std::string_view text) {
  if (text.size() >= 4 && is_separator(text[0]) && is_separator(text[1]) && text[2] == '?' &&
      is_separator(text[3])) {
    return text.substr(4);
  }
  return text;
}

bool starts_with_unc_word(std::string_view text) {
  return text.size() >= 4 && std::toupper(static_cast<unsigned char>(text[0])) == 'U' &&
         std::toupper(static_cast<unsigned char>(text[1])) == 'N' &&
         std::toupper(static_cast<unsigned char>(text[2])) == 'C' && is_separator(text[3]);
}

// The verbatim form shrinks in strip_verbatim to "UNC\server\share" and loses four more
// characters; the plain form comes back unchanged and loses only its two leading separators.
std::string_view strip_unc_prefix(std::string_view text) {
  if (!is_unc_path_text(text)) return text;
  std::string_view rest = strip_verbatim(text);
  if (rest.size() != text.size()) return rest.substr(4);  // "UNC\"
  return text.substr(2);
}

std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that a final component without a separator is added
  // too: "a//b" gives "a" and "b".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace path_text

using namespace path_text;

bool is_unc_path_text(std::string_view text) {
  // The verbatim form is decided first, since its "?" would otherwise pass below as a server name:
  // "\\?\C:\a" is not a UNC text.
  if (text.size() >= 4 && is_separator(text[0]) && is_separator(text[1]) && text[2] == '?' &&
      is_separator(text[3])) {
    return starts_with_unc_word(text.substr(4));
  }
  return text.size() >= 3 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2]);
}

bool is_absolute_path_text(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '/') return true;
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) return true;
  // A drive needs a separator after it: "C:\a" is absolute, "C:a" is not. A single leading
  // backslash is not enough either, while a single "/" was accepted above.
  return text.size() >= 3 && has_drive_prefix(text) && is_separator(text[2]);
}

}  // namespace corvane::platform
