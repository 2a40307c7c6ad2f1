// The root of a Windows path by the system's rules (RtlDetermineDosPathNameType_U's kinds), which
// the C++ library of mingw does not follow: it finds no root name in a share's path nor in the
// extended-length and device forms.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::platform::win32 {

// The length of the root of `path`, its separator after it included when there is one: "C:\",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\", "\\.\pipe\" (the device form's first
// component), with either separator. 0 for a path that is not absolute ("C:x", "\x", "x").
std::size_t root_length(std::wstring_view path);

}  // namespace corvane::platform::win32
