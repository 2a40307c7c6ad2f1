// Opening a URL in the user's default browser (ShellExecuteW with the "open" verb).
//
// Stand-in: the default browser is the program named by CORVANE_BROWSER (an absolute path; tests
// point it at a scripted browser), else xdg-open when it is installed. The program is started
// with the URL as its only argument; a program that ends with a failure status within
// `kBrowserStartCheck` is a failure, one still running then is left to run and outlives the caller.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace corvane::platform {

inline constexpr std::string_view kBrowserVariable = "CORVANE_BROWSER";
inline constexpr std::chrono::milliseconds kBrowserStartCheck{250};

// Starts the browser on `url`. Errors: 1155 when no browser is registered, 2 when the registered
// program is missing, the program's failure status when it ends with one at once, the start
// failure otherwise.
Status open_url_in_default_browser(std::string_view url);

}  // namespace corvane::platform
