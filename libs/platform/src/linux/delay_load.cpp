/*
 * Supplies the dlopen and dlsym halves of delay loading to cached_delay_load_symbol, which does
 * the caching and locking.
 */
#include "platform/delay_load.h"

#include <dlfcn.h>

#include "delay_load_common.h"

namespace corvane::platform {
namespace {

LoadedLibrary load_library(const char* file_name) {
  LoadedLibrary library;
  // RTLD_NOW makes unresolved functions fail here and not at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving references in others.
  library.handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (library.handle == nullptr) {
    const char* reason = dlerror();
    library.error = reason != nullptr ? reason : std::string("cannot load ") + file_name;
  }
  return library;
}

void* look_up_symbol(void* handle, const char*, const char* symbol, std::string& error) {
  // Drops any older error, so the text read after a failed lookup belongs to this one.
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : std::string("no symbol ") + symbol;
  }
  return address;
}

}  // namespace

void* delay_load_symbol(const char* file_name, const char* symbol, std::string* error) {
  return cached_delay_load_symbol(file_name, symbol, error, &load_library, &look_up_symbol);
}

}  // namespace corvane::platform
