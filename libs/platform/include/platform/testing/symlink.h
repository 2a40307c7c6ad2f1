// Tests only: symbolic links as fixtures. On Windows CreateSymbolicLinkW (a folder link when the
// target is a folder; unprivileged creation where developer mode allows it, otherwise the test
// runs elevated). wine does nothing there although it answers success, so tests that need a link
// skip under wine (platform/testing/wine.h).
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "base/result.h"

namespace corvane::platform::testing {

inline constexpr const char* kNoLinksUnderWine =
    "wine cannot make symbolic links (CreateSymbolicLinkW does nothing) nor shows them on a handle";

// Makes `link` a symbolic link to `target` (which need not exist).
inline Status make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  std::error_code ignored;
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (std::filesystem::is_directory(target, ignored)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
    return Error("cannot make the link " + link.string() + " (error " + std::to_string(::GetLastError()) +
                 ")");
#else
  if (::symlink(target.c_str(), link.c_str()) != 0)
    return Error("cannot make the link " + link.string() + " (errno " + std::to_string(errno) + ")");
#endif
  return {};
}

}  // namespace corvane::platform::testing
