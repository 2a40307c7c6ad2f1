// Handing a link of an installed application's own scheme (a custom protocol handler) to the
// system shell. The checks keep the command from opening web pages, local files, script
// handlers, system settings or other dangerous system handlers; nothing is logged or stored.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace corvane::client {

inline constexpr std::size_t kManagedAppUrlLimit = 2048;

// Schemes never handed to the shell, compared without regard to ASCII case. The web interface
// keeps the same list (client-desktop/web/src/core/managed_app_schemes.ts).
inline constexpr std::array<std::string_view, 24> kBlockedManagedAppSchemes = {
    "about",
    "blob",
    "cmd",
    "data",
    "file",
    "http",
    "https",
    "javascript",
    "mailto",
    "microsoft-edge",
    "ms-appinstaller",
    "ms-cxh",
    "ms-cxh-full",
    "ms-device-enrollment",
    "ms-msdt",
    "ms-officecmd",
    "ms-settings",
    "powershell",
    "pwsh",
    "search",
    "search-ms",
    "shell",
    "tel",
    "vbscript",
};

// The shell's answer to opening a link: above 32 when it accepted it, else its failure value.
using ShellOpen = std::function<std::int64_t(std::string_view url)>;

// The platform shell's "open" (a failure is turned into the shell's failure value: 31 for a
// scheme without a handler, the system error when it is 32 or less, else 0).
std::int64_t shell_open_url(std::string_view url);

// The checks alone, in order: "MANAGED_APP_URL_INVALID_LENGTH", "..._INVALID_CHARACTER",
// "..._INVALID_FORMAT", "..._SCHEME_REJECTED".
Status check_managed_app_url(std::string_view url);

// The checks, then the shell: "MANAGED_APP_URL_OPEN_FAILED:<value>" when it refused.
Status open_managed_app_url(std::string_view url, const ShellOpen& open = shell_open_url);

}  // namespace corvane::client
