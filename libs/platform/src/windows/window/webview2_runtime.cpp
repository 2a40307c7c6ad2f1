/*
 * Locates a usable WebView2 runtime by reading the registry and checking the result on disk. A
 * folder recorded under a root has to pass three tests in turn: its last component parses as a
 * four-part version, that version is not below the minimum, and the client library exists beneath
 * it. A root that fails a test is skipped rather than ending the search, so a stale per-user
 * record does not hide a good machine-wide one.
 */
#include "window/webview2_runtime.h"

#include <windows.h>

#include <cwctype>

#include "platform/window_host.h"
#include "wide_text.h"

namespace corvane::platform::win32 {
namespace {

// The runtime folder a root records, or nothing.
std::optional<std::wstring> recorded_folder(HKEY root, const wchar_t* key) {
  DWORD bytes = 0;
  const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY;
  if (RegGetValueW(root, key, L"EBWebView", flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
      bytes < sizeof(wchar_t)) {
    return std::nullopt;
  }
  // The first call gave the size in bytes; a value that grew since then makes the second call fail
  // and counts as not recorded.
  std::wstring folder(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, key, L"EBWebView", flags, nullptr, folder.data(), &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  folder.resize(wcsnlen(folder.c_str(), folder.size()));
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  if (folder.empty()) return std::nullopt;
  return folder;
}

bool at_least_minimum(const std::array<unsigned, 4>& version) {
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (version[i] != kMinimumWebView2Version[i]) return version[i] > kMinimumWebView2Version[i];
  }
  return true;
}

bool is_file(const std::filesystem::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::optional<std::array<unsigned, 4>> parse_webview2_version(std::wstring_view text) {
  std::array<unsigned, 4> version{};
  std::size_t part = 0;
  std::size_t digits = 0;
  unsigned long long value = 0;
  for (wchar_t c : text) {
    if (c == L'.') {
      if (digits == 0 || part == 3) return std::nullopt;
      version[part++] = static_cast<unsigned>(value);
      value = 0;
      digits = 0;
      continue;
    }
    if (!std::iswdigit(c) || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - L'0');
    // Nine digits at most keep a part within 999999999, which fits a 32-bit unsigned.
    if (++digits > 9) return std::nullopt;
  }
  if (digits == 0 || part != 3) return std::nullopt;
  version[3] = static_cast<unsigned>(value);
  return version;
}

Result<WebView2Runtime> find_webview2_runtime(const wchar_t* client_state_key) {
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    auto folder = recorded_folder(root, client_state_key);
    if (!folder) continue;
    std::filesystem::path path(*folder);
    std::wstring version_text = path.filename().wstring();
    auto version = parse_webview2_version(version_text);
    if (!version || !at_least_minimum(*version)) continue;
    auto library = path / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    if (!is_file(library)) continue;
    return WebView2Runtime{library, to_utf8_lossy(version_text)};
  }
  return Error(std::string(kWebViewRuntimeMissing), ERROR_FILE_NOT_FOUND);
}

}  // namespace corvane::platform::win32
