/*
 * Keeps one process-wide table of libraries, keyed by the name as given, and answers symbol
 * requests from it through the two system callbacks. One mutex is held across both loading and
 * lookup, so threads asking for the same new library at once load it a single time.
 */
#include "delay_load_common.h"

#include <map>
#include <mutex>

namespace corvane::platform {

void* cached_delay_load_symbol(const char* file_name, const char* symbol, std::string* error,
                               LoadLibraryFunction load, LookUpSymbolFunction look_up) {
  static std::mutex mutex;
  static auto* libraries = new std::map<std::string, LoadedLibrary>();  // kept until the process ends
  std::lock_guard lock(mutex);
  auto [entry, inserted] = libraries->try_emplace(file_name);
  if (inserted) {
    if (is_library_name(file_name)) {
      entry->second = load(file_name);
    } else {
      entry->second.error = std::string("cannot load ") + file_name + ": " + kLibraryNameRule;
    }
  }
  // A name that failed before comes straight here and gets its stored reason again, without
  // another attempt.
  if (entry->second.handle == nullptr) {
    if (error != nullptr) *error = entry->second.error;
    return nullptr;
  }
  std::string reason;
  void* address = look_up(entry->second.handle, file_name, symbol, reason);
  if (address == nullptr && error != nullptr) *error = reason;
  return address;
}

}  // namespace corvane::platform
