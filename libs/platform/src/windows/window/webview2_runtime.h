// Finding the installed Microsoft Edge WebView2 runtime the way its published loader does,
// without the loader library: the runtime's update client records the runtime's folder under
//   Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}
// value "EBWebView" (HKEY_CURRENT_USER for a per-user runtime first, then HKEY_LOCAL_MACHINE in
// its 32-bit view); the folder's last component is the runtime's version, and the library that
// creates environments is <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace corvane::platform::win32 {

// The oldest runtime the host's interfaces need (as the loader requires it).
inline constexpr std::array<unsigned, 4> kMinimumWebView2Version{86, 0, 616, 0};

inline constexpr const wchar_t* kWebView2ClientStateKey =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct WebView2Runtime {
  std::filesystem::path client_library;  // ...\EmbeddedBrowserWebView.dll
  std::string version;                   // "120.0.2210.91"
};

// "120.0.2210.91" as four numbers; nothing for anything else.
std::optional<std::array<unsigned, 4>> parse_webview2_version(std::wstring_view text);

// The installed runtime, or an Error with code 2: "the Microsoft Edge WebView2 runtime is not
// installed". Tests name a key of their own instead of the runtime's.
Result<WebView2Runtime> find_webview2_runtime(const wchar_t* client_state_key = kWebView2ClientStateKey);

}  // namespace corvane::platform::win32
