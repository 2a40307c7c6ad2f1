// Internal: what both systems' delay loading shares: which names are loaded, and the cache of
// loaded libraries.
#pragma once

#include <string>
#include <string_view>

namespace corvane::platform {

inline constexpr const char* kLibraryNameRule =
    "a library is named by its file name alone or by an absolute path";

// A plain file name ("libcurl.so.4", "version.dll"), searched in the system's safe places, or an
// absolute path. A relative path with a folder would be looked up from the current folder.
inline bool is_library_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find_first_of("/\\") == std::string_view::npos) return name != "." && name != "..";
  if (name.front() == '/' || name.starts_with("\\\\")) return true;
  return name.size() >= 3 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
         name[1] == ':' && (name[2] == '\\' || name[2] == '/');
}

// A library as the system loaded it: its handle, or why there is none.
struct LoadedLibrary {
  void* handle = nullptr;
  std::string error;
};
// The system's part: loading a library by name, and looking a symbol up in it (null, with the
// reason in `error`, when it has none).
using LoadLibraryFunction = LoadedLibrary (*)(const char* file_name);
using LookUpSymbolFunction = void* (*)(void* handle, const char* file_name, const char* symbol,
                                       std::string& error);

// delay_load_symbol on top of the system's part: each library is loaded once (a failure is kept
// too) and stays loaded for the life of the process; thread-safe.
void* cached_delay_load_symbol(const char* file_name, const char* symbol, std::string* error,
                               LoadLibraryFunction load, LookUpSymbolFunction look_up);

}  // namespace corvane::platform
