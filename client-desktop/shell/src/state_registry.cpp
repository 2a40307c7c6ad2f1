#include "shell/state_registry.h"

#include <cstdio>
#include <cstdlib>

namespace corvane::shell {

bool StateRegistry::insert(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return values_.emplace(type, std::move(value)).second;
}

void StateRegistry::clear() {
  std::unordered_map<std::type_index, std::shared_ptr<void>> values;
  {
    std::lock_guard lock(mutex_);
    values.swap(values_);
  }
  // Values are destroyed outside the lock: a destructor may look up other state.
}

void StateRegistry::missing(const char* type_name) {
  std::fprintf(stderr, "state of type %s is not managed by the application\n", type_name);
  std::abort();
}

}  // namespace corvane::shell
