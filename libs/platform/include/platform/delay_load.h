// Functions of a shared library bound on first use instead of at process start (on Windows: a
// delay-loaded DLL, LoadLibraryExW + GetProcAddress), so that programs and commands that never
// need the library do not pay for loading it and everything it depends on.
//
// Stand-in: dlopen (the system's library search, as for the program's own libraries) and dlsym.
#pragma once

#include <string>

namespace corvane::platform {

// The address of `symbol` in the library `file_name` ("libcurl.so.4"), which is loaded on the
// first call and kept for the life of the process; null when either cannot be found, with the
// reason in `error` when given. Thread-safe.
void* delay_load_symbol(const char* file_name, const char* symbol, std::string* error = nullptr);

}  // namespace corvane::platform
