// Shared state by type: one value per type, registered once before the application runs or
// during set-up, looked up by any thread for the rest of the process.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace corvane::shell {

class StateRegistry {
 public:
  // Registers `value` as the one value of type T. Returns false (and drops the value) when a
  // value of that type is already registered.
  template <typename T>
  bool manage(T value) {
    auto holder = std::make_shared<T>(std::move(value));
    return insert(std::type_index(typeid(T)), std::move(holder));
  }

  // Registers an already shared value; the registry keeps one reference.
  template <typename T>
  bool manage_shared(std::shared_ptr<T> value) {
    return insert(std::type_index(typeid(T)), std::move(value));
  }

  // The value of type T, or null when none is registered.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The value of type T. Looking up a type that was never registered is a programming error
  // (the start-up order rules it out); it ends the process.
  template <typename T>
  T& get() const {
    auto value = try_get<T>();
    if (!value) missing(typeid(T).name());
    return *value;
  }

  // Drops every value (the registry is released at orderly shutdown).
  void clear();

 private:
  bool insert(std::type_index type, std::shared_ptr<void> value);
  [[noreturn]] static void missing(const char* type_name);

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace corvane::shell
