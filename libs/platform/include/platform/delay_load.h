// Functions of a shared library bound on first use instead of at process start (on Windows: a
// delay-loaded DLL, LoadLibraryExW + GetProcAddress), so that programs and commands that never
// need the library do not pay for loading it and everything it depends on.
//
// The library is named by its file name alone or by an absolute path; a relative path with a
// folder is refused (it would be looked up from the current folder). Windows: LoadLibraryExW with
// LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 (the program's folder and
// System32 only, for the library and what it depends on; never the current folder or PATH), then
// GetProcAddress. Stand-in: dlopen (the system's library search, as for the program's own
// libraries) and dlsym.
#pragma once

#include <string>

namespace corvane::platform {

// The address of `symbol` in the library `file_name` ("libcurl.so.4"), which is loaded on the
// first call and kept for the life of the process; null when either cannot be found, with the
// reason in `error` when given ("cannot load {file}: ...", "no symbol {symbol} in {file}: ..." on
// Windows, with the system's error). Thread-safe.
void* delay_load_symbol(const char* file_name, const char* symbol, std::string* error = nullptr);

}  // namespace corvane::platform
