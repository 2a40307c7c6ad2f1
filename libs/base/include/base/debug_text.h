// Text written as a quoted literal: in double quotes, with `"` and `\` escaped, line feed, carriage
// return, tab and NUL as \n \r \t \0, and other control characters as \u{hex}
// ("a\"b" for a"b). Used where logs and messages show text values unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::string debug_quoted(std::string_view text);

}  // namespace corvane
