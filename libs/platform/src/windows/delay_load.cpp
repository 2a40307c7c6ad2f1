// Functions of a DLL bound on first use: LoadLibraryExW searching only the program's own folder
// and System32 (never the current folder or PATH, where anyone who can write a file there could
// plant a library), then GetProcAddress.
#include "platform/delay_load.h"

#include <windows.h>

#include "delay_load_common.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {
namespace {

constexpr DWORD kSafeSearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

LoadedLibrary load_library(const char* file_name) {
  LoadedLibrary library;
  library.handle = ::LoadLibraryExW(win32::to_wide_lossy(file_name).c_str(), nullptr, kSafeSearch);
  if (library.handle == nullptr)
    library.error = win32::last_win32_error(std::string("cannot load ") + file_name).message();
  return library;
}

void* look_up_symbol(void* handle, const char* file_name, const char* symbol, std::string& error) {
  void* address = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle), symbol));
  if (address == nullptr)
    error = win32::last_win32_error(std::string("no symbol ") + symbol + " in " + file_name).message();
  return address;
}

}  // namespace

void* delay_load_symbol(const char* file_name, const char* symbol, std::string* error) {
  return cached_delay_load_symbol(file_name, symbol, error, &load_library, &look_up_symbol);
}

}  // namespace corvane::platform
