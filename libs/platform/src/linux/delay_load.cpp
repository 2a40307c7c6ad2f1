#include "platform/delay_load.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace corvane::platform {
namespace {

struct LoadedLibrary {
  void* handle = nullptr;
  std::string error;  // why it could not be loaded
};

}  // namespace

void* delay_load_symbol(const char* file_name, const char* symbol, std::string* error) {
  static std::mutex mutex;
  static auto* libraries = new std::map<std::string, LoadedLibrary>();  // kept until the process ends
  std::lock_guard lock(mutex);
  auto [entry, inserted] = libraries->try_emplace(file_name);
  if (inserted) {
    entry->second.handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
    if (entry->second.handle == nullptr) {
      const char* reason = dlerror();
      entry->second.error = reason != nullptr ? reason : std::string("cannot load ") + file_name;
    }
  }
  if (entry->second.handle == nullptr) {
    if (error != nullptr) *error = entry->second.error;
    return nullptr;
  }
  dlerror();
  void* address = dlsym(entry->second.handle, symbol);
  if (address == nullptr && error != nullptr) {
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : std::string("no symbol ") + symbol;
  }
  return address;
}

}  // namespace corvane::platform
