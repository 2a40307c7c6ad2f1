// Internal: the reading of Windows path texts that both systems' machine.cpp share.
#pragma once

#include <string_view>
#include <vector>

namespace corvane::platform::path_text {

bool is_separator(char c);

// "C:" (any letter) at the start.
bool has_drive_prefix(std::string_view text);

// The text with a verbatim prefix ("\\?\" in either separator form) removed.
std::string_view strip_verbatim(std::string_view text);

// After the verbatim prefix of a UNC text: "UNC" and a separator.
bool starts_with_unc_word(std::string_view text);

// "\\server\share\a" and "\\?\UNC\server\share\a" both give "server\share\a" (nothing is
// removed from other texts).
std::string_view strip_unc_prefix(std::string_view text);

// The components between separators (either kind), empty ones dropped.
std::vector<std::string_view> components(std::string_view text);

}  // namespace corvane::platform::path_text
