/*
 * Measures the root by position alone, without touching the file system: drive roots first, then
 * paths with two leading separators, split into device forms and plain shares.
 */
#include "path_roots.h"

namespace corvane::platform::win32 {

namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The end of the component that starts at `at`, with its separator when one follows.
std::size_t past_component(std::wstring_view path, std::size_t at) {
  while (at < path.size() && !is_separator(path[at])) ++at;
  // A missing separator is accepted, so "\\server" alone counts as a root of length 8.
  return at < path.size() ? at + 1 : at;
}

// "server\share\" from `at`.
std::size_t past_share(std::wstring_view path, std::size_t at) {
  return past_component(path, past_component(path, at));
}

bool is_drive_root(std::wstring_view path) {
  return path.size() >= 3 && is_letter(path[0]) && path[1] == L':' && is_separator(path[2]);
}

}  // namespace

std::size_t root_length(std::wstring_view path) {
  if (is_drive_root(path)) return 3;
  if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return 0;
  const bool device = path.size() >= 4 && (path[2] == L'?' || path[2] == L'.') && is_separator(path[3]);
  if (!device) return past_share(path, 2);
  const std::wstring_view rest = path.substr(4);
  if (rest.size() >= 4 && (rest[0] == L'U' || rest[0] == L'u') && (rest[1] == L'N' || rest[1] == L'n') &&
      (rest[2] == L'C' || rest[2] == L'c') && is_separator(rest[3])) {
    // 8 skips "\\?\" and "UNC\": in "\\?\UNC\server\share\x" the server ends at 15 and the share
    // at 21, the result.
    return past_share(path, 8);
  }
  if (is_drive_root(rest)) return 7;
  // The offset counts from the whole path: "\\.\pipe\x" gives 9.
  return past_component(path, 4);
}

}  // namespace corvane::platform::win32
