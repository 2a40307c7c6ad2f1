// Tests and benchmarks only: a CORVANE_PIPE_NAMESPACE of their own, whose folder (with every
// pipe and mutex left in it) is removed when the owner goes, so that runs leave nothing behind in
// the shared objects folder. `ScopedObjectNamespace` builds on it for single GoogleTest tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/environment.h"

namespace corvane::platform::testing {

// The folder that holds every namespace of the kernel-object stand-ins.
inline constexpr std::string_view kObjectNamespacesFolder = "/dev/shm/corvane-objects";

// Sets CORVANE_PIPE_NAMESPACE to `name` until destruction, then restores the previous value and
// removes the namespace's folder. `name` should be at most 40 letters, digits, '-' or '_' (the
// platform then uses it as the folder name unchanged; anything else is replaced by a digest).
class OwnedObjectNamespace {
 public:
  explicit OwnedObjectNamespace(std::string name) : name_(std::move(name)), saved_(get_env(kVariable)) {
    set_env(kVariable, name_);
  }
  ~OwnedObjectNamespace() {
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
    if (saved_)
      set_env(kVariable, *saved_);
    else
      unset_env(kVariable);
  }
  OwnedObjectNamespace(const OwnedObjectNamespace&) = delete;
  OwnedObjectNamespace& operator=(const OwnedObjectNamespace&) = delete;

  const std::string& name() const { return name_; }
  // The namespace's folder (it exists once a pipe or mutex was made in it).
  std::filesystem::path folder() const { return folder_of(name_); }
  static std::filesystem::path folder_of(std::string_view name) {
    return std::filesystem::path(kObjectNamespacesFolder) / name;
  }

 private:
  static constexpr std::string_view kVariable = "CORVANE_PIPE_NAMESPACE";
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace corvane::platform::testing
