// Command lines as Windows programs read them: CommandLineToArgvW and the C runtime split a
// command line by the same rules, which these functions follow when they join one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::platform::win32 {

// One argument, quoted only when it must be: empty, or holding blanks, tabs, line breaks or
// quotes. Backslashes are doubled only where a quote follows them.
std::wstring quote_argument(std::wstring_view argument);

// "<program>" followed by the quoted arguments. The program is always quoted (a path holds no
// quotes; its first element is read up to the closing quote without escapes). Error 87 for a
// NUL in any text or a quote in the program; arguments that are not UTF-8 are errors too.
Result<std::wstring> build_command_line(std::wstring_view program, const std::vector<std::string>& arguments);

// The arguments of a command line (CommandLineToArgvW), the program first.
Result<std::vector<std::string>> split_command_line(std::wstring_view command_line);

}  // namespace corvane::platform::win32
