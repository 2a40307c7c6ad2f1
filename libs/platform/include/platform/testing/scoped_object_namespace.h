// Tests only: a private CORVANE_PIPE_NAMESPACE for one test (pipes and mutexes of the test never
// meet those of other tests running in parallel), removed with everything in it afterwards.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace corvane::platform::testing {

// The folder that holds every namespace of the kernel-object stand-ins.
inline constexpr std::string_view kObjectNamespacesFolder = "/dev/shm/corvane-objects";

// Gives the current test its own CORVANE_PIPE_NAMESPACE and removes the namespace folder after.
//
// The name is "t<pid>-<sequence>-<test name>", kept to at most 34 characters of letters, digits,
// '-' and '_', so that the platform uses it as the folder name unchanged (a longer name or
// another character would be replaced by a digest) and a test may still append "-other" for a
// second namespace of its own.
class ScopedObjectNamespace {
 public:
  ScopedObjectNamespace() {
    static std::atomic<unsigned> sequence{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = "t" + std::to_string(::getpid()) + "-" + std::to_string(sequence.fetch_add(1)) + "-";
    for (char c : std::string(info != nullptr ? info->name() : "none")) {
      if (name_.size() == kMaxNameLength) break;
      const bool safe =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      name_.push_back(safe ? c : '_');
    }
    saved_ = get_env("CORVANE_PIPE_NAMESPACE");
    set_env("CORVANE_PIPE_NAMESPACE", name_);
  }
  ~ScopedObjectNamespace() {
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
    if (saved_)
      set_env("CORVANE_PIPE_NAMESPACE", *saved_);
    else
      unset_env("CORVANE_PIPE_NAMESPACE");
  }
  ScopedObjectNamespace(const ScopedObjectNamespace&) = delete;
  ScopedObjectNamespace& operator=(const ScopedObjectNamespace&) = delete;

  const std::string& name() const { return name_; }
  // The namespace's folder (it exists once a pipe or mutex was made in it).
  std::filesystem::path folder() const { return std::filesystem::path(kObjectNamespacesFolder) / name_; }

 private:
  static constexpr std::size_t kMaxNameLength = 34;
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace corvane::platform::testing
