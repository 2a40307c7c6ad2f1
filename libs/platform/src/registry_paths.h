// Internal: key paths and value names of the registry, checked the same way on both systems.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::platform::detail {

inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// The components of a key path ("A\\B\\C"); empty components are skipped. A component longer
// than a key name may be fails with 87.
Result<std::vector<std::string>> split_path(std::string_view path);

// `base` followed by the parts, joined by "\\".
std::string join_path(std::string_view base, const std::vector<std::string>& parts);

// 87 for a value name longer than the registry allows.
Status check_value_name(std::string_view name);

}  // namespace corvane::platform::detail
