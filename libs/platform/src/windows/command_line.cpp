/*
 * Joins a program and its UTF-8 arguments into one command line and splits such a line back.
 * build_command_line widens each argument and passes it through quote_argument, so that
 * CommandLineToArgvW, which split_command_line calls, finds the same boundaries again. The first
 * bad text ends the join with an error and no partial line is returned.
 */
#include "command_line.h"

#include <windows.h>

#include <shellapi.h>

#include "platform/os_error.h"
#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform::win32 {

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      // Before the closing quote every backslash is doubled, so none escapes it.
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    // A quote needs its backslashes doubled plus one more to escape it: one backslash before a
    // quote comes out as three.
    if (argument[i] == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
      quoted.push_back(L'"');
    } else {
      quoted.append(backslashes, L'\\');
      quoted.push_back(argument[i]);
    }
  }
  quoted.push_back(L'"');
  return quoted;
}

Result<std::wstring> build_command_line(std::wstring_view program,
                                        const std::vector<std::string>& arguments) {
  if (program.find(L'\0') != std::wstring_view::npos || program.find(L'"') != std::wstring_view::npos) {
    return make_os_error(os_error::kInvalidParameter);
  }
  std::wstring line = L"\"" + std::wstring(program) + L"\"";
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return make_os_error(os_error::kInvalidParameter);
    CORVANE_TRY(std::wstring wide, to_wide(argument));
    line += L' ';
    line += quote_argument(wide);
  }
  return line;
}

Result<std::vector<std::string>> split_command_line(std::wstring_view command_line) {
  // CommandLineToArgvW reads up to a terminator, which a view need not have. For an empty text it
  // answers with the path of the running executable.
  const std::wstring text(command_line);
  int count = 0;
  wchar_t** split = ::CommandLineToArgvW(text.c_str(), &count);
  if (split == nullptr) return last_win32_error("CommandLineToArgvW");
  const LocalMemory owned(reinterpret_cast<HLOCAL>(split));
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(to_utf8_lossy(split[i]));
  return arguments;
}

}  // namespace corvane::platform::win32
