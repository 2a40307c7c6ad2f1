// Opening an address with the program the system has for its scheme: the default browser for
// http and https, the mail program for mailto, an application for its own scheme, the file
// manager for a folder's file address (ShellExecuteExW with the "open" verb).
//
// Only an absolute address is handed on: a scheme of two or more characters (letters, digits,
// "+", "-", "."), a colon, and no white space, control character or double quote; a file address
// only when it names a folder of this machine that exists. Anything else (a program path, a bare
// name, a file's address) fails with 87 before any program is started, and the error does not
// repeat the text, which may carry secrets. Which schemes a caller may open is its own check.
//
// CORVANE_BROWSER, when set, names the program every address goes to (an absolute path; tests
// point it at a scripted browser); it is started with the address as its only argument, and one
// that ends with a failure status within `kBrowserStartCheck` is a failure, one still running
// then is left to run and outlives the caller. Without it: on Windows the shell (ShellExecuteExW;
// a scheme without a registered program fails with 1155 at once, without the shell's offer to
// look for an app), here xdg-open when it is installed.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace corvane::platform {

inline constexpr std::string_view kBrowserVariable = "CORVANE_BROWSER";
inline constexpr std::chrono::milliseconds kBrowserStartCheck{250};

// Opens `url`. Errors: 87 for what is no address (above), 1155 when no program is registered, 2
// when the configured program is missing, the program's failure status when it ends with one at
// once, the start failure otherwise.
Status open_url_in_default_browser(std::string_view url);
// The same with another start check than `kBrowserStartCheck`: tests lengthen it, so that a
// browser that fails at once is seen failing however long a busy machine takes to start it.
Status open_url_in_default_browser(std::string_view url, std::chrono::milliseconds start_check);

}  // namespace corvane::platform
