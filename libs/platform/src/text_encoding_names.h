// Internal: which charset names both systems look up.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::platform {

inline constexpr std::size_t kMaxCharsetName = 40;

// ASCII letters, digits and "-_.:", 1 to 40 of them: no conversion option ("//TRANSLIT") or path
// reaches the system's converter through a name.
inline bool is_charset_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxCharsetName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

}  // namespace corvane::platform
